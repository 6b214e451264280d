// A logger's end, by its close or by the exit: its saving thread is let out, and what is left in the queue
// goes to the file.
#include "foundation/logger_state.h"

#include "comm/lifecycle_guard.h"
#include "comm/unclosed.h"

#include <pybind11/pybind11.h>

namespace vz::logger {

// Ends the queueing of rows, under the logger's guard: `closing` marks the logger closed; else (the exit's
// end of its saving thread) its writes wait for the drain from now on and then go to the file directly.
// The first such call that gets through frees the gate and wakes the thread. False when there is nothing
// for the exit to end: the logger was drained, or a field's text closed it and the saving thread ends it.
// A close that Ctrl-C stopped before it let the thread out leaves that to the next close, or to the exit.
bool stop_queueing(Self self, LoggerState& st, bool closing) {
    GuardHeld held(self);
    if (!closing && (st.mode.load() != LoggerState::queued ||
                     (st.close_asked.load() && truth_of(read(self, "killed")))))
        return false;
    if (closing) {
        self.attr("killed") = true;
        st.close_begins();
    } else {
        st.mode.store(LoggerState::draining);
    }
    // Only the first end frees the gate: a second one (the exit's, while the script's own close runs in
    // another thread) would take the thread passing the gate for the hold since construction, and
    // release it under the thread. `killed` cannot tell: a product's close sets it first. Recorded once
    // the thread is let out, not before: what Ctrl-C stops before then is done by the next end.
    if (!has_attr(self, k_ended_attr)) {
        // Whether or not a file was opened. A failed try at the gate means either the hold since
        // construction (no file yet) or the thread passing the gate at this moment; only the first is
        // ours to release. Behind every row queued so far: the thread writes them all before it ends.
        let_thread_out(read(self, "save_data_lock"), read(self, "save_data_queue"),
                       read(self, "f_handle").is_none() && !st.let_out.load());
        st.let_out.store(true);
        self.attr(k_ended_attr) = true;
    }
    return true;
}

namespace {

// A field whose text the csv writer makes without running any of the script's code: a text, None, or an
// object of a type built into the interpreter or an extension that holds no other objects.
bool plain_field(PyObject* v) {
    if (PyUnicode_Check(v) || v == Py_None) return true;
    PyTypeObject* t = Py_TYPE(v);
    return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && !t->tp_iter;
}

// The rows of `item` made of plain fields only.
py::list plain_rows(py::handle item) {
    py::list out;
    for (py::handle row : item) {
        bool plain = true;
        for (py::handle v : row) plain = plain && plain_field(v.ptr());
        if (plain) out.append(row);
    }
    return out;
}

}  // namespace

// Once the saving thread has ended (or been given up) after stop_queueing: writes what is left
// in the queue and flushes the file (the exit, whose loggers stay open for the exit handlers that run
// after it) or closes it. Behind a thread the exit gave up on, only rows whose text runs none of the
// script's code are written: the exit does not wait on that code in its own thread either. One thread
// at a time, so a second close returns only once the first one closed the file; a close that a field's
// text asks meanwhile closes the file here.
namespace {

// write_what_is_left, but for what is asked of its guard's holder meanwhile, which goes to `asked`: it is
// made once this thread no longer writes the leftovers.
void leftovers(Self self, LoggerState& st, py::handle where, bool closing,
               std::vector<std::function<void()>>& asked) {
    if (!st.begin_leftovers()) {
        // This thread is closing or flushing the file below: it closes it.
        if (closing) st.close_asked.store(true);
        return;
    }
    struct Done {
        LoggerState& st;
        ~Done() { st.end_leftovers(); }
    } done{st};
    if (file_open(self)) {
        py::object queue_ = read(self, "save_data_queue");
        while (std::optional<py::object> taken = take_queued(queue_)) {
            py::object item = std::move(*taken);
            if (item.is_none()) continue;
            write_here(self, st, st.abandoned.load() && !is_switch(item) ? plain_rows(item) : item, where);
        }
        closing = st.close_asked.exchange(false) || closing;
        GuardHeld held(self);
        if (file_open(self)) on_file(st, [&] { read(self, "f_handle").attr(closing ? "close" : "flush")(); });
        asked = held.take_asked();
    } else {
        closing = st.close_asked.exchange(false) || closing;
    }
    st.set_drained();
    if (!closing) return;
    st.file = py::object();
    st.closed.store(true);
    if (!g_open_loggers) return;
    PyObject* r = PyObject_CallMethod(g_open_loggers, "discard", "O", self.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

}  // namespace

void write_what_is_left(Self self, LoggerState& st, py::handle where, bool closing) {
    std::vector<std::function<void()>> asked;
    try {
        leftovers(self, st, where, closing, asked);
    } catch (...) {
        make_asked(self, std::move(asked), false);
        throw;
    }
    make_asked(self, std::move(asked));
}

void close_logger(Self self, py::handle where) {
    auto st = own_state(self);
    // Asked by a signal's handler or a finalizer in the middle of this thread's own call of the logger: the
    // logger is closed once that call lets go of it, before it returns.
    if (GuardHeld* holder = GuardHeld::held_here(self)) {
        ScriptObject<py::object> logger = py::reinterpret_borrow<py::object>(self.plain());
        py::object reporter = py::reinterpret_borrow<py::object>(where);
        holder->ask([logger, reporter] { asked_quietly(logger, [&] { close_logger(logger, reporter); }); });
        return;
    }
    // So is what code run in the middle of this close asks of the logger (a signal's handler in its wait for
    // the saving thread, whose join a second join from there would break): once this close is done.
    GuardHeld closing(self, GuardHeld::mark_only);
    stop_queueing(self, *st, true);
    py::object thread = read(self, "save_data_thread");
    py::object current = py::module_::import("threading").attr("current_thread")();
    // The finalizer's, in the logger's own saving thread while it still saves (the collector ran there, or
    // the thread let go of the last reference): the thread may hold an item it took from the queue, and its
    // reference to the logger is dead or dying. It is handed the logger, and writes on and ends it as below.
    const bool freed_in_thread = closing_quietly() && thread.is(current) && st->saving.load();
    if (freed_in_thread) st->kept = py::reinterpret_borrow<py::object>(self.plain());
    // Asked by a field's text of a row this thread is making for this logger: the logger is closed to
    // writes from now on, and whoever makes the row writes the rest and closes the file once it is done.
    if (freed_in_thread || RowBeingMade::for_logger(*st)) {
        st->close_asked.store(true);
        return;
    }
    // Joined without the guard: the thread's write may run a field's own code, which may call the logger.
    // A logger made once the exit ended the saving threads never started its own.
    py::object ident = thread.attr("ident");
    if (!thread.is(current) && !ident.is_none() && !st->abandoned.load()) {
        // The thread makes rows' text, the script's code, which may close the object whose close waits here.
        CloseRunsScript awaited(ident.cast<unsigned long>());
        st->wait_saving_ended();
        thread.attr("join")();
    }
    write_what_is_left(self, *st, where, true);
    raise_file_error(*st);
}

void report(Self self, py::error_already_set& e) {
    e.restore();
    PyErr_WriteUnraisable(self.ptr());
}

}  // namespace vz::logger
