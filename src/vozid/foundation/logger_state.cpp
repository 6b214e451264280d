// A logger's state and how its methods reach it: the native state in its capsule, its attributes read the
// protected way, and its guard.
#include "foundation/logger_state.h"

#include "comm/blocking_waits.h"
#include "foundation/conversions.h"
#include "module/own_state.h"

#include <optional>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

namespace vz::logger {

namespace {

// What every call on a logger inherited across a fork raises: its file, queue and locks are the parent's.
constexpr const char* k_inherited_text =
    "The data logger belongs to the process this one was forked from: create a new object to log here.";

constexpr const char* k_state_attr = "_logger_state";
constexpr const char* k_state_name = "vozid.logger";

}  // namespace

void LoggerState::wait(const std::function<bool()>& until, const std::function<void()>& then) {
    wait_in_slices(comm::Clock::time_point::max(), [&](comm::Clock::time_point slice_end) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_until(lock, slice_end, until)) return false;
        if (then) then();
        return true;
    });
}

void keep_file_error(LoggerState& st, py::error_already_set& e) {
    if (st.file_error) return;
    py::object error = e.value();
    PyException_SetTraceback(error.ptr(), Py_None);
    PyException_SetContext(error.ptr(), nullptr);
    st.file_error = error;
}

void raise_file_error(LoggerState& st) {
    if (!st.file_error) return;
    py::object error = std::exchange(st.file_error, py::object());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

std::shared_ptr<LoggerState> state_of(Self self) {
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* cap = PyDict_GetItemString(d, k_state_attr);
    Py_DECREF(d);
    if (!cap || !PyCapsule_IsValid(cap, k_state_name)) return nullptr;
    return *static_cast<std::shared_ptr<LoggerState>*>(PyCapsule_GetPointer(cap, k_state_name));
}

std::shared_ptr<LoggerState> attach_state(Self self) {
    py::capsule state = owning_capsule(std::make_shared<LoggerState>(), k_state_name);
    auto st = *static_cast<std::shared_ptr<LoggerState>*>(state.get_pointer());
    self.attr(k_state_attr) = state;
    return st;
}

// The state of a logger of this process; the error at once for one inherited across a fork, before
// anything of it is touched. A script's subclass whose __init__ skipped ours gets a blank state.
std::shared_ptr<LoggerState> own_state(Self self) {
    auto st = state_of(self);
    if (!st) return std::make_shared<LoggerState>();
    if (st->inherited()) conv::raise(PyExc_ValueError, k_inherited_text);
    return st;
}

py::object read(Self self, const char* name) {
    return in_script_call([&] { return PyObject_GetAttrString(self.ptr(), name); });
}

bool file_open(Self self) {
    py::object f = read(self, "f_handle");
    return !f.is_none() && !py::bool_(f.attr("closed"));
}

// Acquired the protected way: should the interpreter end this thread while it waits, it stays there.
GuardHeld::GuardHeld(Self self) : m_lock(read(self, "_logger_guard")) {
    py::object acquire = m_lock.attr("acquire");
    in_script_call([&] { return PyObject_CallNoArgs(acquire.ptr()); });
}

GuardHeld::~GuardHeld() {
    PyObject* r = PyObject_CallMethod(m_lock.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(m_lock.ptr());
}

// Whether the logger has the attribute: a script's class may run code of its own in the look-up.
bool has_attr(Self self, const char* name) {
    return in_script([&] { return PyObject_HasAttrString(self.ptr(), name); }) == 1;
}

bool truth_of(py::handle v) {
    int t = in_script([&] { return PyObject_IsTrue(v.ptr()); });
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool is_queue_empty(py::error_already_set& e) { return e.matches(py::module_::import("queue").attr("Empty")); }

py::object writer_into(Self self, py::object put) {
    py::object sink = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = put);
    return py::module_::import("csv").attr("writer")(sink, py::arg("dialect") = read(self, "writer_csv").attr("dialect"));
}

namespace {

// Whether `queue_` is the library's own queue class, whose lock and items this code may handle itself. By
// name: the exit's last steps may come here, when nothing can be imported any more.
bool library_queue(py::handle queue_) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(queue_.ptr()));
    return std::string_view(Py_TYPE(queue_.ptr())->tp_name) == "Queue" &&
           py::str(cls.attr("__module__")).equal(py::str("queue"));
}

// Runs `change` under the queue's own lock, taken and given back by this code, so that a signal's handler
// that raises in it leaves the lock free.
template <class Change>
auto under_queue_lock(py::handle queue_, Change change) {
    py::object lock = queue_.attr("mutex");
    lock.attr("acquire")();
    try {
        auto out = change();
        lock.attr("release")();
        return out;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// Wakes one thread waiting on `cond`, one of the queue's conditions, whose lock this thread holds: as the
// condition's own notify does, without its Python code. There a signal's handler may raise between
// releasing the waiter and taking it off the list: the stale entry stays first, the next wake-up goes to
// it and counts as given, and the thread sleeps on. Here nothing between the two runs a handler.
void notify_one(py::handle cond) {
    py::object waiters = cond.attr("_waiters");
    while (py::len(waiters) > 0) {
        py::object waiter = waiters.attr("__getitem__")(0);
        PyObject* r = PyObject_CallMethod(waiter.ptr(), "release", nullptr);
        // Released already: a wake-up that the condition's own notify left half-way.
        const bool woke = r != nullptr;
        if (r) Py_DECREF(r);
        else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) PyErr_Clear();
        else throw py::error_already_set();
        waiters.attr("remove")(waiter);
        if (woke) return;
    }
}

}  // namespace

// The queue's own put is Python code, where a signal's handler may raise anywhere: even between taking the
// queue's lock and entering the block that gives it back, which leaves the queue locked for good, and the
// saving thread and every close with it. The library's queue is changed here under its lock as its put
// changes it, and the thread woken, with no Python code: Ctrl-C leaves neither the lock taken nor the
// thread asleep. A queue of another class (a script's) gets its own put.
void put_queued(py::handle queue_, py::handle item) {
    if (!library_queue(queue_)) {
        queue_.attr("put")(item);
        return;
    }
    under_queue_lock(queue_, [&] {
        queue_.attr("queue").attr("append")(item);
        queue_.attr("unfinished_tasks") = py::object(queue_.attr("unfinished_tasks")) + py::int_(1);
        notify_one(queue_.attr("not_empty"));
        return true;
    });
}

// A logger that its saving thread found gone still has its rows written, by the close its finalizer runs:
// what the thread had taken goes back ahead of the rest. A script's queue gets them behind.
void give_back(py::handle queue_, py::handle items) {
    if (!library_queue(queue_)) {
        for (py::handle item : items) queue_.attr("put")(item);
        return;
    }
    under_queue_lock(queue_, [&] {
        py::object front = queue_.attr("queue").attr("appendleft");
        for (Py_ssize_t i = py::len(items); i-- > 0;) front(py::reinterpret_borrow<py::list>(items)[i]);
        return true;
    });
}

// The queue's get_nowait is Python code too, with the same hazard as its put: a Ctrl-C between taking the
// lock and entering the block that gives it back would leave the queue locked, and the next close waiting on
// it for good. The library's queue is read here as its get_nowait reads it.
std::optional<py::object> take_queued(py::handle queue_) {
    if (!library_queue(queue_)) {
        try {
            return py::object(queue_.attr("get_nowait")());
        } catch (py::error_already_set& e) {
            if (is_queue_empty(e)) return std::nullopt;
            throw;
        }
    }
    return under_queue_lock(queue_, [&]() -> std::optional<py::object> {
        py::object items = queue_.attr("queue");
        if (py::len(items) == 0) return std::nullopt;
        py::object item = items.attr("popleft")();
        notify_one(queue_.attr("not_full"));
        return item;
    });
}

// Should the wake-up fail (Ctrl-C), the gate is left as it was found, so that a next try does it all again.
void let_thread_out(py::handle gate, py::handle queue_, bool free_gate) {
    const bool got = py::bool_(gate.attr("acquire")(false));
    try {
        put_queued(queue_, py::none());
    } catch (...) {
        if (got) gate.attr("release")();
        throw;
    }
    if (got || free_gate) gate.attr("release")();
}

}  // namespace vz::logger
