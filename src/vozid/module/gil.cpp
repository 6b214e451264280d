// Taking the GIL back without letting the interpreter's end of a thread unwind through this library.
#include "module/gil.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vz {

namespace {

// Native threads taking the GIL now, and whether they still may: the exit's gate and the takers follow
// one order (sequentially consistent), so either a taker sees the gate closed or the gate sees it.
std::atomic<int> g_native_takers{0};
std::atomic<bool> g_native_gate_closed{false};

[[noreturn]] void stay_until_the_process_ends() {
    for (;;) pause();
}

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

bool take_gil(PyGILState_STATE& state) noexcept {
    if (PyGILState_GetThisThreadState()) {
        state = ensure_or_stay();
        return true;
    }
    g_native_takers.fetch_add(1);
    const bool open = !g_native_gate_closed.load() && Py_IsInitialized();
    if (open) state = ensure_or_stay();
    g_native_takers.fetch_sub(1);
    return open;
}

void close_gil_to_native_threads() {
    g_native_gate_closed.store(true);
    while (g_native_takers.load() > 0) {
        Unlocked unlocked;  // the takers wait for this thread's GIL
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
