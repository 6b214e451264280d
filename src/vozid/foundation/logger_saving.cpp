// The saving thread: it takes the queue's items and writes their rows through a csv writer of its own.
#include "foundation/logger_state.h"

#include "foundation/conversions.h"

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

// The saving thread's csv writer for `file`, of `dialect`: each row goes to the file unless the exit gave up on
// the thread, which then stays where it is.
py::object thread_writer_to(py::handle file, py::handle dialect, const std::shared_ptr<LoggerState>& st) {
    py::object write = file.attr("write");
    return writer_with(dialect, py::cpp_function([st, write](py::handle text) {
        if (st->abandoned.load()) release_the_gil_and_stay_until_the_process_ends();
        st->phase.store(LoggerState::writing);
        on_file(*st, [&] { write(text); });
        st->phase.store(LoggerState::text);
        st->written.fetch_add(1);
    }));
}

// The saving thread's csv writer for the logger's current file.
py::object thread_writer_for(Self self, const std::shared_ptr<LoggerState>& st) {
    return thread_writer_to(read(self, "f_handle"), read(self, "writer_csv").attr("dialect"), st);
}

// The shortest wait for rows the thread makes. Rows wake it whatever its wait, so a shorter one only has it go
// round again sooner: one that comes back at once (0, or less than a lock waits) would have it go round without
// ever letting the interpreter go, and hold every other thread of the script.
constexpr double k_shortest_queue_wait = 0.01;

// The wait for the queue that `queue_timeout` asks for, as the queue's own get takes it: a refused one raises
// as that get raises. None: no limit.
py::object queue_limit(py::handle timeout) {
    if (timeout.is_none()) return py::none();
    py::int_ zero(0);
    const int negative = in_script([&] { return PyObject_RichCompareBool(timeout.ptr(), zero.ptr(), Py_LT); });
    if (negative < 0) throw py::error_already_set();
    if (negative) conv::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    py::float_ shortest(k_shortest_queue_wait);
    const int short_ = in_script([&] { return PyObject_RichCompareBool(timeout.ptr(), shortest.ptr(), Py_LT); });
    if (short_ < 0) throw py::error_already_set();
    if (short_) return std::move(shortest);
    return py::reinterpret_borrow<py::object>(timeout);
}

// The saving thread found its logger gone with `left` (what it took, in order) not written yet. Once a close
// began, they go back to the queue, for that close. A logger freed with no close begun (its class's own
// `__del__` skipped the library's), or one the exit comes to first, is ended here: the thread writes them and
// everything still queued to the logger's file, in order, and closes it.
void end_gone_logger(py::handle queue_, py::list left, py::handle where, const std::shared_ptr<LoggerState>& st,
                     py::object thread_writer) {
    st->wait_close_or_freed();
    if (st->close_begun.load()) {
        give_back(queue_, left);
        return;
    }
    auto write = [&](py::handle item) {
        if (item.is_none()) return;
        if (is_switch(item)) {
            switch_files(*st, item);
            thread_writer = py::none();
            return;
        }
        if (thread_writer.is_none() && st->file) thread_writer = thread_writer_to(st->file, st->dialect, st);
        rows_through_writer(thread_writer, item, where, st.get());
    };
    for (py::handle item : left) write(item);
    while (std::optional<py::object> taken = take_queued(queue_)) write(*taken);
    thread_writer = py::none();
    if (st->file) on_file(*st, [&] { st->file.attr("close")(); });
    st->file = py::object();
    st->closed.store(true);
    st->set_drained();
    if (st->file_error) {
        py::object error = std::exchange(st->file_error, py::object());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        PyErr_WriteUnraisable(where.ptr());
    }
}

}  // namespace

// The saving loop. `logger()` gives the logger, or None once it is gone: the thread that runs this
// loop holds it only to read its attributes, never while it waits or writes, so dropping the last
// reference to a logger (or to the product it is part of) reclaims it.
void saving_loop(const std::function<py::object()>& logger, py::handle queue_, py::handle where,
                 const std::shared_ptr<LoggerState>& st) {
    py::object thread_writer = py::none(), copied_writer;  // the thread's writer, and the logger's it was made after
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
            if (self.is_none()) return end_gone_logger(queue_, py::list(), where, st, thread_writer);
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
        std::optional<py::object> got;
        try {
            got = wait_queued(queue_, timeout.is(refused_timeout) ? py::none() : queue_limit(timeout));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            // A wait the queue refuses (a negative one, or no number): told once, and the thread waits for
            // the next item as long as it takes, until the script sets another.
            refused_timeout = timeout;
            e.restore();
            PyErr_WriteUnraisable(where.ptr());
            continue;
        }
        if (!got) continue;  // a long quiet spell is not the end of logging
        py::object item = std::move(*got);
        ScriptObject<py::object> self = logger();
        if (self.is_none()) {
            py::list left;
            if (!item.is_none()) left.append(item);
            return end_gone_logger(queue_, left, where, st, thread_writer);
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
            // Gone meanwhile: what this thread had taken goes first.
            py::list left;
            left.append(next);
            for (size_t j = i; j < py::len(row.asked); ++j) left.append(row.asked[j]);
            return end_gone_logger(queue_, left, where, st, thread_writer);
        }
    }
}

namespace {

// The saving thread's own reference to its logger: weak, with a callback that lets the thread out
// of its waits when the logger goes without its close having run: the thread then finds the reference dead,
// and leaves the rest to the close that the library's finalizer begins, or ends the logger itself once the
// object is freed with none begun (a script's __del__ that does not call the library's). In a forked child the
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
            note_orphan(st);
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
        st->saving_thread.store(std::this_thread::get_id());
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
