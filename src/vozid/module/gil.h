// Letting go of the GIL and taking it again: the one way this library runs without the GIL in a Python
// thread, or takes it in a thread of its own, so that no such place can end a thread badly at exit.
#pragma once
#include <Python.h>

#include <exception>
#include <utility>

namespace vz {

// Takes the GIL again for a thread that let it go as `state`. While the interpreter is finalizing,
// Python up to 3.13 ends every other thread that asks for the GIL by unwinding its stack (pthread_exit). That unwinding would pass through frames that may not throw (this wait's own
// destructor: the C++ runtime then aborts the process) and would run this library's destructors without
// the GIL; so the thread stays here instead, without the GIL, until the process ends, as newer
// interpreters keep such threads themselves. Before finalization it takes the GIL as usual.
void take_gil_back(PyThreadState* state) noexcept;

// In scope, this thread runs without the GIL; at the scope's end it takes the GIL back, by whatever path
// the scope ends. Holds no Python object.
class Unlocked {
public:
    Unlocked() : m_state(PyEval_SaveThread()) {}
    ~Unlocked() { take_gil_back(m_state); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* m_state;
};

// Takes the GIL in a thread that does not hold it: a Python thread inside an Unlocked scope (as
// take_gil_back() does), or a thread of this library's own. The latter gets false, with nothing taken,
// from the start of interpreter exit on: nobody is left to tell, and a native thread must never be kept
// by the interpreter's end of threads, since closing a device joins it.
bool take_gil(PyGILState_STATE& state) noexcept;

// At interpreter exit, before the interpreter finalizes (GIL held): from now on native threads no longer
// take the GIL; returns once none is still taking it.
void close_gil_to_native_threads();

// Whether the interpreter has begun to finalize.
bool interpreter_finalizing();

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

// For a handler that catches every exception: rethrows the unwinding by which the interpreter ends a
// thread (it must go on to the thread's start; swallowing it aborts the process) and returns otherwise.
// Call inside the handler.
void rethrow_thread_exit();

}  // namespace vz
