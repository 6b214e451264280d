// The saving thread: it takes the queue's items and writes their rows through a csv writer of its own.
#include "foundation/logger_state.h"

#include <functional>
#include <utility>

#include <pybind11/pybind11.h>

namespace vz::logger {

namespace {

// The logger's csv writer, or None while no file was ever opened (there is nowhere to write).
py::object writer_of(Self self) {
    if (read(self, "f_handle").is_none()) return py::none();
    return read(self, "writer_csv");
}

}  // namespace

// One queue item (a list of rows) through the csv writer. A bad item is reported and skipped,
// so one wrong call does not stop the logging of everything after it. The fields' own text is a
// script's code (see call_script).
void rows_through_writer(py::handle writer, py::handle item, py::handle where, LoggerState* saving) {
    if (writer.is_none()) return;
    py::object write = writer.attr("writerows");
    py::tuple args = py::make_tuple(item);
    if (saving) saving->phase.store(LoggerState::text);
    PyObject* r = call_script(write.ptr(), args.ptr(), nullptr);
    if (saving) {
        // The saving thread's text came too late: the exit went on without it.
        if (saving->abandoned.load()) release_the_gil_and_stay_until_the_process_ends();
        saving->phase.store(LoggerState::idle);
    }
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(where.ptr());
}

namespace {

// The saving thread's csv writer for the logger's current file: each row goes to the file unless the exit
// gave up on the thread, which then stays where it is.
py::object thread_writer_for(Self self, const std::shared_ptr<LoggerState>& st) {
    py::object write = read(self, "f_handle").attr("write");
    return writer_into(self, py::cpp_function([st, write](py::handle text) {
        if (st->abandoned.load()) release_the_gil_and_stay_until_the_process_ends();
        st->phase.store(LoggerState::writing);
        on_file(*st, [&] { write(text); });
        st->phase.store(LoggerState::text);
        st->written.fetch_add(1);
    }));
}

}  // namespace

// The saving loop. `logger()` gives the logger, or None once it is gone: the thread that runs this
// loop holds it only to read its attributes, never while it waits or writes, so dropping the last
// reference to a logger (or to the product it is part of) reclaims it.
void saving_loop(const std::function<py::object()>& logger, py::handle queue_, py::handle where,
                 const std::shared_ptr<LoggerState>& st) {
    py::object thread_writer, copied_writer;  // the thread's writer, and the logger's writer it was made after
    py::object refused_timeout;  // a `queue_timeout` that the queue refused, already reported
    // False once the logger is gone.
    auto save_or_switch = [&](py::handle item) {
        ScriptObject<py::object> self = logger();
        if (self.is_none()) return false;
        if (is_switch(item)) {
            thread_writer = copied_writer = py::none();  // lets go of the old file, which the switch closes
            make_switch(self, *st, item);
            return true;
        }
        // Only the writer is held while it writes: a script that drops its last reference meanwhile
        // closes the logger on its own thread, which waits for this write, not on this one.
        py::object current = writer_of(self);
        if (current.is_none()) {
            thread_writer = copied_writer = py::none();
        } else if (!current.is(copied_writer)) {
            thread_writer = thread_writer_for(self, st);
            copied_writer = current;
        }
        self = py::object();
        rows_through_writer(thread_writer, item, where, st.get());
        return true;
    };
    for (;;) {
        py::object gate, timeout;
        {
            ScriptObject<py::object> self = logger();
            if (self.is_none()) return;
            gate = read(self, "save_data_lock");
            timeout = read(self, "queue_timeout");
        }
        // The thread's two waits, the protected way: should the interpreter end the thread while it waits
        // (a close from a thread that the exit does not wait for let it out just before), it stays there
        // rather than unwind through this loop, whose objects would be released without the GIL.
        py::object acquire = gate.attr("acquire");
        in_script_call([&] { return PyObject_CallNoArgs(acquire.ptr()); });
        try {
            gate.attr("release")();
        } catch (py::error_already_set& e) {
            // A logger that went away uncollected frees the gate whoever holds it (see wake_when_gone).
            if (!e.matches(PyExc_RuntimeError) || !logger().is_none()) throw;
            return;
        }
        py::object item;
        try {
            py::object get = queue_.attr("get");
            py::tuple no_args;
            py::dict limit;
            if (!timeout.is(refused_timeout)) limit["timeout"] = timeout;
            item = in_script_call([&] { return PyObject_Call(get.ptr(), no_args.ptr(), limit.ptr()); });
        } catch (py::error_already_set& e) {
            if (is_queue_empty(e)) continue;  // a long quiet spell is not the end of logging
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            // A wait the queue refuses (a negative one, or no number): told once, and the thread waits for
            // the next item as long as it takes, until the script sets another.
            refused_timeout = timeout;
            e.restore();
            PyErr_WriteUnraisable(where.ptr());
            continue;
        }
        ScriptObject<py::object> self = logger();
        if (self.is_none()) {
            py::list left;
            if (!item.is_none()) left.append(item);
            give_back(queue_, left);
            return;
        }
        if (item.is_none()) {
            // An end's wake-up, behind everything queued before it.
            if (truth_of(read(self, "killed")) || st->mode.load() != LoggerState::queued) return;
            continue;
        }
        self = py::object();
        // What the fields' texts ask of this logger while the thread makes the item's rows comes after them.
        RowBeingMade row(*st);
        // The item first, then each that was asked meanwhile (the list grows while its rows are made).
        for (size_t i = 0; i <= py::len(row.asked); ++i) {
            py::object next = i == 0 ? item : py::object(row.asked[i - 1]);
            if (save_or_switch(next)) continue;
            // Gone meanwhile: its finalizer's close writes what this thread had taken, in its place.
            py::list left;
            left.append(next);
            for (size_t j = i; j < py::len(row.asked); ++j) left.append(row.asked[j]);
            give_back(queue_, left);
            return;
        }
    }
}

namespace {

// The saving thread's own reference to its logger: weak, with a callback that lets the thread out
// of its waits when the logger is collected without its close having run (a script's __del__ that
// does not call the library's): the thread then finds the reference dead and ends. In a forked child the
// gate and queue are the parent's, and the thread is not there to let out.
py::object weak_logger(Self self, py::object gate, py::object queue_, std::shared_ptr<LoggerState> st) {
    py::cpp_function wake_when_gone([gate, queue_, st](py::handle) {
        // An end let the thread out already (the close that a finalizer ran first): the gate is no longer
        // the constructor's, and a release here would come under the thread passing it.
        if (st->inherited() || st->let_out.exchange(true)) return;
        try {
            // The constructor's hold on the gate is freed (no file was opened); a failed try at it otherwise
            // is the thread passing the gate, which lets go of it itself.
            let_thread_out(gate, queue_, !st->gate_opened.load());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("vozid: waking a data logger's thread");
        }
    });
    PyObject* ref = PyWeakref_NewRef(self.ptr(), wake_when_gone.ptr());
    if (!ref) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ref);
}

// For a saving thread that ended before its logger: the rows it left are written, and the logger writes in
// its callers' threads from now on, so that none of them waits for the thread.
void hand_over(ScriptObject<py::object> self, LoggerState& st, py::handle where) {
    try {
        if (!self.is_none() && stop_queueing(self, st, false)) write_what_is_left(self, st, where, false);
    } catch (py::error_already_set& e) {
        report(self, e);
    }
    st.set_drained();
}

}  // namespace

// The saving thread, not started yet, running the library's loop over `queue_` for `a.self()`.
py::object saving_thread(Args& a, py::object gate, py::object queue_, const std::shared_ptr<LoggerState>& st) {
    Self self = a.self();
    // The thread runs the library's loop over a weak reference: a bound method would keep the object
    // alive for as long as the thread waits, that is for ever.
    py::object ref = weak_logger(self, gate, queue_, st);
    py::object where = a.global("DataLogger").attr("_saveStreamingDataThread");
    py::cpp_function run([ref, where, st](py::handle q) {
        struct Ended {
            LoggerState& st;
            ~Ended() { st.saving_ended(); }
        } ended{*st};
        // Let go of last, once the thread is done with it: the logger may be freed here.
        struct LetGo {
            LoggerState& st;
            ~LetGo() { py::object last = std::exchange(st.kept, py::object()); }
        } let_go{*st};
        auto logger = [&]() -> py::object {
            py::object alive = ref();
            return alive.is_none() && st->kept ? st->kept : alive;
        };
        try {
            saving_loop(logger, q, where, st);
        } catch (py::error_already_set&) {
            // Ended by an error that is none of its file's (an attribute of a script's class that cannot be
            // read): the logger is handed over as the exit hands it over, and the error goes on to the
            // thread's end.
            hand_over(logger(), *st, where);
            throw;
        }
        // A field's text, or a finalizer in this thread, closed the logger: the thread ends it.
        if (st->close_asked.load()) {
            ScriptObject<py::object> self = logger();
            if (!self.is_none()) write_what_is_left(self, *st, where, true);
        }
    });
    py::object thread = a.global("threading").attr("Thread")(
        py::arg("target") = run, py::arg("args") = py::make_tuple(queue_), py::arg("daemon") = true);
    return thread;
}

}  // namespace vz::logger
