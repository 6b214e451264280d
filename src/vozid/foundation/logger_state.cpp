// A logger's state and how its methods reach it: the native state in its capsule, its attributes read the
// protected way, and its guard.
#include "foundation/logger_state.h"

#include "comm/blocking_waits.h"
#include "foundation/conversions.h"
#include "module/own_state.h"

#include <chrono>
#include <exception>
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

// What a call of the logger raises were it to wait for the guard that its own thread holds: never, since
// such a call is asked of the holder instead (see GuardHeld).
constexpr const char* k_busy_text = "The data logger is in the middle of a call in this thread.";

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

// The capsule holds a handle of its own on the state, whose last copy going (with the object's dictionary,
// or with a method's call that outlived it) tells the saving thread that the object is gone: a finalizer of
// the library's would have begun its close by then, whatever the class's own `__del__` did.
std::shared_ptr<LoggerState> attach_state(Self self) {
    auto st = std::make_shared<LoggerState>();
    std::shared_ptr<LoggerState> handle(st.get(), [st](LoggerState* s) { s->object_freed(); });
    self.attr(k_state_attr) = owning_capsule(std::move(handle), k_state_name);
    return st;
}

namespace {
std::mutex g_orphans_mutex;
std::vector<std::weak_ptr<LoggerState>> g_orphans;
}  // namespace

void note_orphan(const std::shared_ptr<LoggerState>& st) {
    std::lock_guard lock(g_orphans_mutex);
    std::erase_if(g_orphans, [](const std::weak_ptr<LoggerState>& w) {
        auto s = w.lock();
        return !s || !s->saving.load();
    });
    g_orphans.push_back(st);
}

std::vector<std::shared_ptr<LoggerState>> take_orphans() {
    std::lock_guard lock(g_orphans_mutex);
    std::vector<std::shared_ptr<LoggerState>> out;
    // One inherited across a fork has no thread here to wait for.
    for (auto& w : g_orphans)
        if (auto s = w.lock(); s && !s->inherited() && s->saving.load()) out.push_back(std::move(s));
    g_orphans.clear();
    return out;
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

namespace {
// The logger guards this thread holds, the latest first.
thread_local GuardHeld* t_guard_held = nullptr;
}  // namespace

GuardHeld* GuardHeld::held_here(Self self) {
    for (GuardHeld* g = t_guard_held; g; g = g->m_outer)
        if (g->m_self.ptr() == self.plain().ptr()) return g;
    return nullptr;
}

// Acquired the protected way: should the interpreter end this thread while it waits, it stays there.
GuardHeld::GuardHeld(Self self, MarkOnly)
    : m_self(py::reinterpret_borrow<py::object>(self.plain())), m_unwinding(std::uncaught_exceptions()) {
    m_outer = std::exchange(t_guard_held, this);
}

GuardHeld::GuardHeld(Self self)
    : m_self(py::reinterpret_borrow<py::object>(self.plain())), m_unwinding(std::uncaught_exceptions()) {
    // Waiting would be for good: the holder is this very thread, below the code that calls here. Every way
    // in asks the holder instead; this is never reached.
    for (GuardHeld* g = t_guard_held; g; g = g->m_outer)
        if (g->m_lock && g->m_self.ptr() == self.plain().ptr()) conv::raise(PyExc_RuntimeError, k_busy_text);
    m_lock = read(self, "_logger_guard");
    py::object acquire = m_lock.attr("acquire");
    in_script_call([&] { return PyObject_CallNoArgs(acquire.ptr()); });
    m_outer = std::exchange(t_guard_held, this);
}

// Given back with no object made between (a collection could start there), and only then unmarked, so that
// a call that a collection runs up to that point is still asked of this holder.
GuardHeld::~GuardHeld() noexcept(false) {
    static PyObject* release = PyUnicode_InternFromString("release");
    if (m_lock) {
        PyObject* r = PyObject_CallMethodNoArgs(m_lock.ptr(), release);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(m_lock.ptr());
    }
    t_guard_held = m_outer;
    if (m_asked.empty()) return;
    const bool may_throw = std::uncaught_exceptions() == m_unwinding;
    make_asked(m_self, take_asked(), may_throw);
}

void make_asked(Self self, std::vector<std::function<void()>> asked, bool may_throw) {
    std::optional<py::error_already_set> first;
    for (size_t i = 0; i < asked.size(); ++i) {
        try {
            asked[i]();
        } catch (py::error_already_set& e) {
            if (may_throw && !first) first.emplace(std::move(e));
            else e.discard_as_unraisable(py::reinterpret_borrow<py::object>(self.plain()));
        } catch (std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(self.ptr());
        }
    }
    if (first) throw std::move(*first);
}

void asked_quietly(Self self, const std::function<void()>& op) {
    try {
        op();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(self.plain()));
    }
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

py::object writer_with(py::handle dialect, py::object put) {
    py::object sink = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = put);
    return py::module_::import("csv").attr("writer")(sink, py::arg("dialect") = dialect);
}

py::object writer_into(Self self, py::object put) {
    return writer_with(read(self, "writer_csv").attr("dialect"), std::move(put));
}

namespace {

// Method names called with no bound method made, so no object that a collection counts.
PyObject* interned_name(const char* name) { return PyUnicode_InternFromString(name); }
PyObject* const k_method_acquire = interned_name("acquire");
PyObject* const k_method_release = interned_name("release");
PyObject* const k_method_append = interned_name("append");
PyObject* const k_method_remove = interned_name("remove");

void call_method(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void call_method(py::handle obj, PyObject* name, py::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Whether `queue_` is the library's own queue class, whose lock and items this code may handle itself. By
// name: the exit's last steps may come here, when nothing can be imported any more. Compared as it stands,
// with no str() (which runs the signals' handlers).
bool library_queue(py::handle queue_) {
    PyTypeObject* t = Py_TYPE(queue_.ptr());
    if (std::string_view(t->tp_name) != "Queue") return false;
    static PyObject* const module_name = interned_name("__module__");
    PyObject* m = PyObject_GetAttr(reinterpret_cast<PyObject*>(t), module_name);
    if (!m) throw py::error_already_set();
    const bool ours = PyUnicode_Check(m) && PyUnicode_CompareWithASCIIString(m, "queue") == 0;
    Py_DECREF(m);
    return ours;
}

// The library queue whose lock this thread holds in this code, if any. A collection may start in the middle
// of that code (in the thread's own allocations), and run the finalizer of the queue's logger or its weak
// reference's callback, which change the same queue: they change it in place, as its holder, instead of
// waiting for a lock that only this thread would give back.
thread_local PyObject* t_queue_held = nullptr;

// The queue's own lock, held by this code for its scope: taken and given back here, so that a signal's
// handler that raises in it leaves the lock free. Between taking the lock and marking it held, and between
// unmarking it and giving it back, nothing makes an object that a collection counts.
class QueueLock {
public:
    explicit QueueLock(py::handle queue_) : m_queue(queue_.ptr()), m_lock(queue_.attr("mutex")) { lock(); }
    ~QueueLock() {
        if (m_held) unlock();
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

    void lock() {
        call_method(m_lock, k_method_acquire);
        m_outer = std::exchange(t_queue_held, m_queue);
        m_held = true;
    }
    void unlock() {
        t_queue_held = m_outer;
        m_held = false;
        PyObject* r = PyObject_CallMethodNoArgs(m_lock.ptr(), k_method_release);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(m_lock.ptr());
    }

private:
    PyObject* m_queue;
    py::object m_lock;
    PyObject* m_outer = nullptr;
    bool m_held = false;
};

// Runs `change` under the queue's own lock; in place where this thread holds it already.
template <class Change>
auto under_queue_lock(py::handle queue_, Change change) {
    if (t_queue_held == queue_.ptr()) return change();
    QueueLock held(queue_);
    return change();
}

// Wakes one thread waiting on `cond`, one of the queue's conditions, whose lock this thread holds: as the
// condition's own notify does, without its Python code. There a signal's handler may raise between
// releasing the waiter and taking it off the list: the stale entry stays first, the next wake-up goes to
// it and counts as given, and the thread sleeps on. Here nothing between the two runs a handler.
void notify_one(py::handle cond) {
    py::object waiters = cond.attr("_waiters");
    while (py::len(waiters) > 0) {
        PyObject* first = PySequence_GetItem(waiters.ptr(), 0);
        if (!first) throw py::error_already_set();
        py::object waiter = py::reinterpret_steal<py::object>(first);
        PyObject* r = PyObject_CallMethodNoArgs(waiter.ptr(), k_method_release);
        // Released already: a wake-up that the condition's own notify left half-way.
        const bool woke = r != nullptr;
        if (r) Py_DECREF(r);
        else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) PyErr_Clear();
        else throw py::error_already_set();
        call_method(waiters, k_method_remove, waiter);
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
        call_method(queue_.attr("queue"), k_method_append, item);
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

// The queue's own get waits in Python code, under the queue's lock up to its wait. A collection that starts
// there, in the saving thread's own allocations, may free the logger; what its finalizer and its weak
// reference's callback then put in the queue, in place, would come where that code no longer looks (a
// wake-up given before the thread waits), and the thread would wait for good. Here the thread looks at the
// queue again after each step that may run a collection, before it waits.
std::optional<py::object> wait_queued(py::handle queue_, py::handle timeout) {
    if (!library_queue(queue_)) {
        py::object get = queue_.attr("get");
        py::tuple no_args;
        py::dict limit;
        if (!timeout.is_none()) limit["timeout"] = timeout;
        try {
            return in_script_call([&] { return PyObject_Call(get.ptr(), no_args.ptr(), limit.ptr()); });
        } catch (py::error_already_set& e) {
            if (is_queue_empty(e)) return std::nullopt;
            throw;
        }
    }
    using Seconds = std::chrono::duration<double>;
    const auto start = std::chrono::steady_clock::now();
    bool limited = !timeout.is_none();
    const double limit = limited ? PyFloat_AsDouble(timeout.ptr()) : 0;
    if (limited && limit == -1.0 && PyErr_Occurred()) {
        // An integer past any float is longer than any wait.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        limited = false;
    }
    py::module_ threads = py::module_::import("_thread");
    // The longest wait a lock takes: a longer limit (inf included) is waited out in turns of it.
    const double longest = threads.attr("TIMEOUT_MAX").cast<double>();
    py::object new_lock = threads.attr("allocate_lock");
    py::object items = queue_.attr("queue");
    py::object waiters = queue_.attr("not_empty").attr("_waiters");
    // A waiter that is not woken takes its entry away, as the condition's own wait does whatever ends it:
    // one left behind would take the next wake-up for itself, and the thread would sleep on.
    auto drop = [&](py::handle waiter) {
        if (truth_of(waiters.attr("__contains__")(waiter))) call_method(waiters, k_method_remove, waiter);
    };
    QueueLock held(queue_);
    for (;;) {
        if (py::len(items) > 0) {
            py::object item = items.attr("popleft")();
            notify_one(queue_.attr("not_full"));
            return item;
        }
        double left = -1;
        if (limited) {
            left = limit - Seconds(std::chrono::steady_clock::now() - start).count();
            if (left <= 0) return std::nullopt;
            if (left > longest) left = longest;
        }
        // Registered as the queue's own waiters are, so that its put (a script's too) wakes the thread.
        py::object waiter = new_lock();
        call_method(waiter, k_method_acquire);
        call_method(waiters, k_method_append, waiter);
        if (py::len(items) > 0) {
            call_method(waiters, k_method_remove, waiter);
            continue;
        }
        py::object wait = waiter.attr("acquire");
        py::object got;
        held.unlock();
        try {
            // A limit that the lock refuses (NaN) raises here.
            got = in_script_call([&] { return PyObject_CallFunction(wait.ptr(), "Od", Py_True, left); });
        } catch (...) {
            held.lock();
            drop(waiter);
            throw;
        }
        held.lock();
        // Not woken: its entry is still there, unless a wake-up came meanwhile.
        if (!truth_of(got)) drop(waiter);
    }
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
