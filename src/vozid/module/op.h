// Device operations written once as C++ coroutines, run by a blocking driver or wrapped in the module's
// coroutine type for asyncio.
#pragma once
#include <coroutine>
#include <exception>
#include <utility>

#include "module/defs.h"

namespace vz {

struct Op {
    struct promise_type {
        PyObject* result = nullptr;  // owned
        std::exception_ptr error;
        Op get_return_object() { return Op{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object v) { result = v.release().ptr(); }
        void unhandled_exception() { error = std::current_exception(); }
        ~promise_type() { Py_XDECREF(result); }
    };
    std::coroutine_handle<promise_type> h;
    explicit Op(std::coroutine_handle<promise_type> handle) : h(handle) {}
    Op(Op&& o) noexcept : h(std::exchange(o.h, {})) {}
    Op(const Op&) = delete;
    ~Op() {
        if (h) h.destroy();
    }
};

// What an operation sees of its call: the arguments, the form it runs in, and the means to wait.
struct Call {
    Args args;
    bool async = false;

    // Async driver state: the iterator the coroutine object is delegating to, and how it ended.
    PyObject* delegate = nullptr;    // owned
    PyObject* resume_value = nullptr;  // owned; result of the last awaited Python awaitable
    bool resume_failed = false;      // the awaitable raised; the error is kept in resume_error
    PyObject* resume_error = nullptr;  // owned exception instance

    bool isAsync() const { return async; }
    py::handle self() const { return args.self(); }
    py::handle operator[](size_t i) const { return args[i]; }

    // Await any Python awaitable (async form only): `py::object r = co_await c.await_py(fut);`.
    struct AwaitPy {
        Call& c;
        py::object awaitable;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<>);
        py::object await_resume();
    };
    AwaitPy await_py(py::object awaitable) { return AwaitPy{*this, std::move(awaitable)}; }

    // Call another operation of the same object through `self`, so a script's override is honoured:
    // the blocking form calls `name(*args)`, the async form awaits `name_async(*args)`.
    struct CallSelf {
        Call& c;
        py::object result;   // blocking: the finished result; async: unused
        py::object awaitable;  // async: what to await
        bool await_ready() const noexcept { return !c.async; }
        bool await_suspend(std::coroutine_handle<> h) { return AwaitPy{c, awaitable}.await_suspend(h); }
        py::object await_resume() { return c.async ? AwaitPy{c, {}}.await_resume() : std::move(result); }
    };
    CallSelf call(const char* name, py::tuple args, py::dict kwargs = py::dict());

    ~Call();
};

// Run an op to completion in the caller's thread (the blocking form).
py::object run_blocking(OpBody op, Args&& args);
// Wrap an op in the module's coroutine type (the async form); nothing runs until it is awaited.
py::object make_coroutine(OpBody op, Args&& args, PyObject* name, PyObject* qualname);

// Turn the C++ exception in flight into the pending Python error.
void set_python_error_from_current();

}  // namespace vz
