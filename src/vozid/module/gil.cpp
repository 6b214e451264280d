// Taking the GIL back without letting the interpreter's end of a thread unwind through this library, and
// closing the library to other threads at exit.
#include "module/gil.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vz {

namespace {

// The exit's gate and the threads that pass it follow one order (sequentially consistent counters and
// flag): a thread counts itself, then looks at the gate; the exit closes the gate, then looks at the
// counts. Either the thread sees the gate closed or the exit sees the thread.
std::atomic<bool> g_closed{false};
std::atomic<int> g_inside_with_gil{0};  // Python threads inside the library, holding or wanting the GIL
std::atomic<int> g_native_takers{0};    // the library's own threads taking the GIL now
thread_local int t_depth = 0;           // library calls on this thread's stack
thread_local bool t_exiting = false;    // this thread runs the exit

bool shut_out() { return g_closed.load() && !t_exiting; }

// Never leaves a handler of the thread's end: leaving it would abort the process, as a swallowed thread
// exit does.
PyGILState_STATE ensure_or_stay() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        stay_until_the_process_ends();
    }
}

}  // namespace

void stay_until_the_process_ends() noexcept {
    for (;;) pause();
}

PyObject* call_script(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    return in_script([&] { return PyObject_Call(callable, args, kwargs); });
}

PyObject* call_script(PyObject* callable, PyObject* const* args, size_t nargsf) noexcept {
    return in_script([&] { return PyObject_Vectorcall(callable, args, nargsf, nullptr); });
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

void take_gil_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        stay_until_the_process_ends();
    }
}

Unlocked::Unlocked() {
    if (t_depth > 0) g_inside_with_gil.fetch_sub(1);
    m_state = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    if (t_depth > 0) {
        g_inside_with_gil.fetch_add(1);
        if (shut_out()) {
            g_inside_with_gil.fetch_sub(1);
            stay_until_the_process_ends();
        }
    } else if (shut_out()) {
        stay_until_the_process_ends();
    }
    take_gil_back(m_state);
}

InLibrary::InLibrary() {
    if (t_depth++ > 0) return;
    g_inside_with_gil.fetch_add(1);
    if (shut_out()) {
        g_inside_with_gil.fetch_sub(1);
        PyEval_SaveThread();
        stay_until_the_process_ends();
    }
}

InLibrary::~InLibrary() {
    if (--t_depth == 0) g_inside_with_gil.fetch_sub(1);
}

bool take_gil(PyGILState_STATE& state) noexcept {
    if (PyGILState_GetThisThreadState()) {
        if (shut_out()) stay_until_the_process_ends();
        state = ensure_or_stay();
        return true;
    }
    g_native_takers.fetch_add(1);
    const bool open = !g_closed.load() && Py_IsInitialized();
    if (open) state = ensure_or_stay();
    g_native_takers.fetch_sub(1);
    return open;
}

void close_library_at_exit() {
    t_exiting = true;
    g_closed.store(true);
    // This thread's own calls, if the exit runs inside one, count as none.
    const int own = t_depth > 0 ? 1 : 0;
    const auto until = std::chrono::steady_clock::now() + k_exit_wait;
    while ((g_inside_with_gil.load() > own || g_native_takers.load() > 0) &&
           std::chrono::steady_clock::now() < until) {
        Unlocked unlocked;  // the others wait for this thread's GIL
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool library_closed_at_exit() { return g_closed.load(); }

void release_the_gil_and_stay_until_the_process_ends() noexcept {
    PyEval_SaveThread();
    stay_until_the_process_ends();
}

void forget_other_threads_after_fork() noexcept {
    g_inside_with_gil.store(t_depth > 0 ? 1 : 0);
    g_native_takers.store(0);
}

void rethrow_thread_exit() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace vz
