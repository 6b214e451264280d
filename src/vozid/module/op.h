// Device operations written once as C++ coroutines, run by a blocking driver or wrapped in the module's
// coroutine type for asyncio.
#pragma once
#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

#include "module/defs.h"
#include "module/gil.h"

namespace vz {

struct Op {
    struct promise_type;
    // At its end an op hands control back to the op that awaited it, if any.
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept;
        void await_resume() const noexcept {}
    };
    struct promise_type {
        PyObject* result = nullptr;  // owned
        std::exception_ptr error;
        std::coroutine_handle<> continuation;
        Op get_return_object() { return Op{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        FinalAwaiter final_suspend() noexcept { return {}; }
        void return_value(py::object v) { result = v.release().ptr(); }
        void unhandled_exception() {
            rethrow_thread_exit();
            error = std::current_exception();
        }
        ~promise_type() { Py_XDECREF(result); }
    };
    std::coroutine_handle<promise_type> h;
    explicit Op(std::coroutine_handle<promise_type> handle) : h(handle) {}
    Op(Op&& o) noexcept : h(std::exchange(o.h, {})) {}
    Op(const Op&) = delete;
    ~Op() {
        if (h) h.destroy();
    }

    // An op awaited by another op runs on the same call: `py::object r = co_await sub_op(c, …);`.
    struct Awaiter {
        std::coroutine_handle<promise_type> h;
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> outer) noexcept {
            h.promise().continuation = outer;
            return h;
        }
        py::object await_resume() {
            auto& p = h.promise();
            if (p.error) std::rethrow_exception(p.error);
            if (!p.result) return py::none();
            return py::reinterpret_borrow<py::object>(p.result);
        }
    };
    Awaiter operator co_await() && { return Awaiter{h}; }
};

inline std::coroutine_handle<> Op::FinalAwaiter::await_suspend(std::coroutine_handle<promise_type> h) noexcept {
    if (auto c = h.promise().continuation) return c;
    return std::noop_coroutine();
}

// Native state in an op's frame that holds Python objects while the op waits (a parked task's future,
// its loop and its timer). The collector cannot see into a frame, and a task waiting in a loop that was
// closed under it makes a cycle through such state (task, coroutine, frame, future, task): state made
// while an async op runs enters itself in that op's call for as long as it holds its objects, and the
// coroutine object shows them to the collector, which then frees the cycle, loop and all, as it frees a
// Python coroutine's. Entered and left with the GIL held.
class FrameRefs {
public:
    // Visits each Python reference this state owns, once each.
    virtual int traverse(visitproc visit, void* arg) const = 0;

protected:
    FrameRefs() = default;
    ~FrameRefs() { leave_frame(); }
    FrameRefs(const FrameRefs&) = delete;
    FrameRefs& operator=(const FrameRefs&) = delete;
    // Enters the call whose op this thread runs in a coroutine step; nothing outside one.
    void enter_frame();
    void leave_frame();

private:
    friend struct Call;
    Call* m_call = nullptr;
};

// What an operation sees of its call: the arguments, the form it runs in, and the means to wait.
struct Call {
    Args args;
    bool async = false;

    // Async driver state: the iterator the coroutine object is delegating to, and how it ended.
    PyObject* delegate = nullptr;    // owned
    PyObject* resume_value = nullptr;  // owned; result of the last awaited Python awaitable
    bool resume_failed = false;      // the awaitable raised; the error is kept in resume_error
    std::coroutine_handle<> resume_point;  // the innermost op suspended on a Python awaitable
    PyObject* resume_error = nullptr;  // owned exception instance
    // The frame's native state that holds Python objects now (see FrameRefs).
    std::vector<FrameRefs*> frame_refs;
    // The async call whose op this thread runs in a coroutine step, if any.
    static Call* stepping();

    bool isAsync() const { return async; }
    Self self() const { return args.self(); }
    py::handle operator[](size_t i) const { return args[i]; }
    // The argument of the parameter `name` (a name the operation's row does not declare is a fault of
    // the row, reported as SystemError).
    py::handle arg(const char* name) const;
    // The data of the operation's row, for bodies that serve a whole table of rows.
    template <class T>
    const T& row() const { return *static_cast<const T*>(row_data()); }
    const void* row_data() const;
    // The blocking form's `timeout` argument; None in the async form and for operations without one.
    py::object timeout() const;

    // Await any Python awaitable (async form only): `py::object r = co_await c.await_py(fut);`. Once
    // suspended, what is awaited is held by `delegate` (which the collector sees), not by the awaiter
    // left in the frame.
    struct AwaitPy {
        Call& c;
        py::object awaitable;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<>);
        py::object await_resume();
    };
    AwaitPy await_py(py::object awaitable) { return AwaitPy{*this, std::move(awaitable)}; }
    AwaitPy await_py(py::handle awaitable) { return await_py(py::reinterpret_borrow<py::object>(awaitable)); }

    // Call another operation of the same object through `self`, so a script's override is honoured:
    // the blocking form calls `name(*args)`, the async form awaits `name_async(*args)`. The blocking
    // form hands its own `timeout` on unless `kwargs` names one or `hand_timeout` is false (the callee
    // then keeps its own default); an operation without one passes none.
    struct CallSelf {
        Call& c;
        py::object result;   // blocking: the finished result; async: unused
        py::object awaitable;  // async: what to await
        bool await_ready() const noexcept { return !c.async; }
        bool await_suspend(std::coroutine_handle<> h) { return AwaitPy{c, std::move(awaitable)}.await_suspend(h); }
        py::object await_resume() { return c.async ? AwaitPy{c, {}}.await_resume() : std::move(result); }
    };
    CallSelf call(const char* name, py::tuple args, py::dict kwargs = py::dict(), bool hand_timeout = true);

    ~Call();
};

// Run an op to completion in the caller's thread (the blocking form).
py::object run_blocking(OpBody op, Args&& args);
// Wrap an op in the module's coroutine type (the async form); nothing runs until it is awaited.
py::object make_coroutine(OpBody op, Args&& args, PyObject* name, PyObject* qualname);

// Turn the C++ exception in flight into the pending Python error.
void set_python_error_from_current();

}  // namespace vz
