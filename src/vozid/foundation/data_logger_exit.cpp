// The data loggers' step at interpreter exit: every open logger's rows are written and its saving thread ends.
#include "foundation/logger_state.h"

#include "comm/unclosed.h"

#include <chrono>
#include <vector>

#include <pybind11/pybind11.h>

namespace vz::logger {

// Set by the interpreter's exit once it ended the open loggers' saving threads, with the thread that ran
// that step. No saving thread may be left once the interpreter finalizes, where it would be ended by
// unwinding through this library's frames, but one that the exit gave up while it makes a field's text:
// that one stays where it is (see LoggerState::abandoned).
std::atomic<bool> g_closed_at_exit{false};
std::thread::id g_exit_thread;

namespace {

// The exit's step: every open logger's rows are written and its saving thread ends; the loggers stay
// open, for an exit handler that still logs, and write directly from then on. The threads are waited for
// together, each as long as it puts rows in the file, and no more than k_exit_wait since its last row
// while it makes rows' text: one held up in a field's own text is given up, as the exit gives up the
// script's code in other threads.
PyObject* end_saving_threads(PyObject*, PyObject*) {
    g_exit_thread = std::this_thread::get_id();
    g_closed_at_exit.store(true);
    struct Ending {
        ScriptObject<py::object> self;
        std::shared_ptr<LoggerState> st;
        uint64_t seen = 0;
        std::chrono::steady_clock::time_point moved;
        bool waiting = true;
        bool closed = false;  // the thread ends the logger itself, unless the exit gives it up
    };
    std::vector<Ending> ending;
    py::list open = py::reinterpret_borrow<py::object>(g_open_loggers);
    for (Self self : open) {
        auto st = state_of(self);
        if (!st) continue;
        try {
            // A logger whose close ran to its end, or one inherited across a fork, is not this step's.
            if (!close_left(self).logger) continue;
            if (stop_queueing(self, *st, false))
                ending.push_back({py::reinterpret_borrow<py::object>(self.plain()), st, 0, {}});
            // Closed by a field's text of a row its thread makes: the thread ends it once the row is done.
            else if (st->close_asked.load() && st->saving.load())
                ending.push_back({py::reinterpret_borrow<py::object>(self.plain()), st, 0, {}, true, true});
        } catch (py::error_already_set& e) {
            report(self, e);
        }
    }
    // Loggers gone unclosed whose threads still write: each ends its logger itself, told that the exit came.
    for (auto& st : take_orphans()) {
        st->wake();
        ending.push_back({py::none(), st, 0, {}, true, true});
    }
    for (auto& e : ending) e.moved = std::chrono::steady_clock::now();
    while (true) {
        bool any = false;
        for (auto& e : ending) {
            if (!e.waiting) continue;
            // A thread still starting counts: it would run its loop while the interpreter finalizes.
            e.waiting = e.st->saving.load();
            if (!e.waiting) continue;
            const auto now = std::chrono::steady_clock::now();
            if (uint64_t w = e.st->written.load(); w != e.seen || e.st->phase.load() != LoggerState::text) {
                e.seen = w;
                e.moved = now;
            } else if (now - e.moved >= k_exit_wait) {
                e.st->abandoned.store(true);
                e.waiting = false;
                continue;
            }
            any = true;
        }
        if (!any) break;
        Unlocked unlocked;  // the saving threads need the GIL
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& e : ending) {
        if ((e.closed && !e.st->abandoned.load()) || e.self.is_none()) continue;
        try {
            write_what_is_left(e.self, *e.st, e.self.plain(), e.closed);
            // Not told to the script by now: reported as the collector reports an error.
            raise_file_error(*e.st);
        } catch (py::error_already_set& err) {
            e.st->set_drained();
            report(e.self, err);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef k_end_at_exit = {"_end_saving_threads", end_saving_threads, METH_NOARGS, nullptr};

}  // namespace

void register_exit_step() {
    // Registered as the module loads, so that it runs after every exit handler registered later, one
    // that makes a logger included; an exit handler registered before runs after it (see init).
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&k_end_at_exit, nullptr));
    if (!fn) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(fn);
}

}  // namespace vz::logger
