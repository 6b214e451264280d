// Letting go of the GIL and taking it again: the one way this library runs without the GIL in a Python
// thread, or takes it in a thread of its own, so that no such place can end a thread badly at exit.
#pragma once
#include <Python.h>
#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <utility>

namespace vz {

// Where a thread that the interpreter ends while it runs a script's code (see in_script) or waits for the
// GIL goes instead: it waits for the process to end. It does not hold the GIL, and takes nothing.
[[noreturn]] void stay_until_the_process_ends() noexcept;

// Takes the GIL again for a thread that let it go as `state`. While the interpreter is finalizing,
// Python up to 3.13 ends every other thread that asks for the GIL by unwinding its stack (pthread_exit).
// That unwinding would pass through frames that may not throw (a wait's own destructor: the C++ runtime
// then aborts the process) and would run this library's destructors without the GIL; so the thread
// stays here instead, without the GIL, until the process ends, as newer interpreters keep such threads
// themselves. Before finalization it takes the GIL as usual.
void take_gil_back(PyThreadState* state) noexcept;

// In scope, this thread runs without the GIL; at the scope's end it takes the GIL back, by whatever path
// the scope ends. Holds no Python object. Once the library is closed at exit (close_library_at_exit), a
// thread other than the exiting one stays at the scope's end instead, without the GIL, until the process
// ends.
class Unlocked {
public:
    Unlocked();
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* m_state;
};

// Held by every way in from Python (a library function's call, a step of a library coroutine) for the
// length of the call. When the interpreter finalizes, it ends every thread other than its own that waits
// for the GIL; a thread waiting for it in Python code that the library called (a lock, a print, a
// script's override) would be ended by unwinding through the library's frames, whose destructors would
// then release Python objects without the GIL. So at exit the library waits until no other thread runs
// inside it with the GIL, and from then on another thread that comes in stays at the door, without the
// GIL, until the process ends.
class InLibrary {
public:
    InLibrary();
    ~InLibrary();
    InLibrary(const InLibrary&) = delete;
    InLibrary& operator=(const InLibrary&) = delete;
};

// How long the exit waits at most for other threads to leave the library or let go of the GIL in it: a
// thread held up in a script's own code (a lock that a stopped thread holds) must not hold up the exit.
inline constexpr auto k_exit_wait = std::chrono::seconds(1);

// The library's last exit handler, run by the exiting thread with the GIL before the interpreter
// finalizes: closes the library to the other threads (InLibrary, Unlocked) and to its native threads'
// GIL taking (take_gil), then waits as InLibrary says, k_exit_wait at most.
void close_library_at_exit();
// Whether close_library_at_exit has run: from then on, a thread other than the exiting one that holds
// something of the library's may keep it for good.
bool library_closed_at_exit();

// Takes the GIL in a thread that does not hold it: a Python thread inside an Unlocked scope (as
// take_gil_back() does), or a thread of this library's own. The latter gets false, with nothing taken,
// once the library is closed at exit: nobody is left to tell, and a native thread must never be kept by
// the interpreter's end of threads, since closing a device joins it.
bool take_gil(PyGILState_STATE& state) noexcept;

// Runs `fn` with the GIL in a thread that does not hold it (see take_gil); false when it could not run.
template <class F>
bool with_gil(F&& fn) {
    PyGILState_STATE state;
    if (!take_gil(state)) return false;
    try {
        std::forward<F>(fn)();
    } catch (...) {
        PyGILState_Release(state);
        throw;
    }
    PyGILState_Release(state);
    return true;
}

// Runs `fn`, a call of the C API that may run a script's own code (an override called through `self`, a
// field's text, a step of a script's coroutine) for as long as the script likes. The exit waits only so
// long for it: should the interpreter end this thread meanwhile, the thread stays here, without the GIL (it
// asked for it), rather than unwind into the library's frames, whose destructors would release Python
// objects without it. `fn` holds nothing with a destructor: those would run before the thread is caught.
template <class F>
auto in_script(F&& fn) noexcept -> decltype(fn()) {
    try {
        return fn();
    } catch (abi::__forced_unwind&) {
        stay_until_the_process_ends();
    }
}

// PyObject_Call in_script.
PyObject* call_script(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept;
// The same with positional arguments only, as PyObject_Vectorcall takes them. Calls through `self` come
// here (module/self.h).
PyObject* call_script(PyObject* callable, PyObject* const* args, size_t nargsf) noexcept;

// For a thread that holds the GIL and whose work the exit gave up on (a data logger's saving thread that it
// stopped waiting for): stay_until_the_process_ends, once it has let go of the GIL.
[[noreturn]] void release_the_gil_and_stay_until_the_process_ends() noexcept;

// In the child of a fork, run by its only thread: the other threads counted in the library are the
// parent's and do not exist here, so the exit must not wait for them.
void forget_other_threads_after_fork() noexcept;

// Whether the interpreter has begun to finalize.
bool interpreter_finalizing();

// For a handler that catches every exception: rethrows the unwinding by which the interpreter ends a
// thread (it must go on to the thread's start; swallowing it aborts the process) and returns otherwise.
// Call inside the handler.
void rethrow_thread_exit();

}  // namespace vz
