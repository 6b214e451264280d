// What the data logger's methods and its exit step share: a logger's native state and the steps of its end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "comm/core.h"
#include "module/defs.h"
#include "module/gil.h"

namespace vz::logger {

// Loggers whose close has not run yet: at interpreter exit their saving threads end, once their rows
// are written, so that a forgotten close neither loses queued rows nor leaves a thread behind.
extern PyObject* g_open_loggers;  // weakref.WeakSet, lives as long as the process

// Set by the interpreter's exit once it ended the open loggers' saving threads, with the thread that ran
// that step. No saving thread may be left once the interpreter finalizes, where it would be ended by
// unwinding through this library's frames, but one that the exit gave up while it makes a field's text:
// that one stays where it is (see LoggerState::abandoned).
extern std::atomic<bool> g_closed_at_exit;
extern std::thread::id g_exit_thread;

// The native side of a logger, which every thread that writes follows.
struct LoggerState {
    const uint64_t generation = fork_generation();
    // Made before the latest fork: its thread did not come along, and a parent thread may have held its
    // locks at the fork.
    bool inherited() const { return generation != fork_generation(); }

    // How a write reaches the file: through the queue and the saving thread; straight from the caller's
    // thread once the queue is drained (the exit ended the saving thread, or it could not start); in
    // between, a write waits for the drain, so that it stands behind the rows its thread queued before.
    enum Mode { queued, draining, direct };
    std::atomic<int> mode{queued};
    // Set by the exit once it stopped waiting for the saving thread, held up in a field's own text: what
    // the thread makes after that never reaches the file, and the thread stays where it is.
    std::atomic<bool> abandoned{false};
    // Rows the saving thread has put in the file: the exit waits for the thread while this grows.
    std::atomic<uint64_t> written{0};
    // Where the saving thread is: only in `text` (making rows' text, which runs the script's code) may the
    // exit give it up. Anywhere else it must end before the interpreter finalizes, which would end it by
    // unwinding through this library's frames.
    enum Phase { idle, text, writing };
    std::atomic<int> phase{idle};
    // From the saving thread's start (before the thread itself runs) to the end of its loop.
    std::atomic<bool> saving{false};

    void set_drained() {
        {
            std::lock_guard lock(m_mutex);
            mode.store(direct);
        }
        m_drained.notify_all();
    }
    void wait_drained() {
        if (mode.load() == direct) return;
        Unlocked unlocked;
        std::unique_lock lock(m_mutex);
        m_drained.wait(lock, [this] { return mode.load() == direct; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_drained;
};

// The state of `self`, or nullptr where it has none (a script's subclass whose __init__ skipped ours).
std::shared_ptr<LoggerState> state_of(py::handle self);

// The first part of a logger's end, under its guard (see data_logger.cpp).
bool begin_end(py::handle self, LoggerState& st, bool closing);

// The last part of a logger's end, once its saving thread has ended or been given up (see data_logger.cpp).
void finish_end(py::handle self, LoggerState& st, py::handle where, bool closing);

// An error of one logger's end, reported as the collector reports one: the others' ends go on.
void report(py::handle self, py::error_already_set& e);

// Registers the exit's step for the open loggers; called as the module loads.
void register_exit_step();

}  // namespace vz::logger
