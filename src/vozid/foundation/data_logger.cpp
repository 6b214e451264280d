// The CSV data logger: writes queue rows, a saving thread writes them through the host's csv writer.
#include "foundation/data_logger.h"

#include "foundation/logger_state.h"
#include "foundation/conversions.h"
#include "module/own_state.h"
#include "module/steps.h"

#include <fcntl.h>

#include <thread>

#include <pybind11/pybind11.h>

namespace vz {
namespace logger {

PyObject* g_open_loggers = nullptr;

namespace {

// The log file's text encoding; rows are checked against it at the call (see check_encodable).
constexpr const char* k_file_encoding = "utf-8";

// What a closed logger's opens and writes raise: the error a closed file gives for the same misuse, which
// a script already catches, with a text that names what is closed.
constexpr const char* k_closed_text = "The data logger is closed: create a new object to log again.";

// Checked before the guard is taken as well as under it: once closed, a field's own text that writes to
// its logger while close drains the queue is refused at once rather than waiting on close's guard. True
// when the call is to be dropped instead: another thread of the script still logs to a closed logger
// while the interpreter exits, which ends with the process; a traceback for it would only be noise.
bool refused(Self self) {
    if (!truth_of(read(self, "killed"))) return false;
    if (g_closed_at_exit.load() && std::this_thread::get_id() != g_exit_thread) return true;
    conv::raise(PyExc_ValueError, k_closed_text);
}

void remember(Self self) {
    // A script's subclass without weak references is simply not closed at exit.
    PyObject* r = PyObject_CallMethod(g_open_loggers, "add", "O", self.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

py::handle reporter(Args& a) { return a.func ? py::handle(a.func) : a.self().plain(); }

// A logger without a saving thread: its writes go to the file in the caller's thread.
void without_saving_thread(Self self, LoggerState& st) {
    self.attr(k_ended_attr) = true;
    st.set_drained();
}

py::object save_thread(Args& a) {
    py::object logger = py::reinterpret_borrow<py::object>(a.self().plain());
    saving_loop([&] { return logger; }, a[1], reporter(a), own_state(a.self()));
    return py::none();
}

py::object init(Args& a) {
    Self self = a.self();
    auto st = attach_state(self);
    self.attr("_logger_guard") = a.global("threading").attr("Lock")();
    self.attr("f_handle") = py::none();
    self.attr("killed") = false;
    py::object gate = a.global("threading").attr("Lock")();
    gate.attr("acquire")();
    self.attr("save_data_lock") = gate;
    py::object queue_ = a.global("queue").attr("Queue")();
    self.attr("save_data_queue") = queue_;
    // Set before the thread starts, which reads it on its first wait.
    self.attr("queue_timeout") = 999999;
    py::object thread = saving_thread(a, gate, queue_, st);
    self.attr("save_data_thread") = thread;
    remember(self);
    // Made once the exit ended the saving threads (by an exit handler that runs after that step), or where
    // the interpreter takes no new thread (some refuse them in any exit handler): it writes directly, as
    // those loggers do now.
    if (g_closed_at_exit.load()) {
        without_saving_thread(self, *st);
        return py::none();
    }
    st->saving.store(true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set& e) {
        st->saving.store(false);
        if (!e.matches(PyExc_RuntimeError)) throw;
        without_saving_thread(self, *st);
    }
    return py::none();
}

py::object logger_close(Args& a) {
    close_logger(a.self(), reporter(a));
    return py::int_(0);
}

// The log file, as text in the file's encoding with no newline translation, to append to or to write from
// its start; with `empty_later`, not emptied yet (the switch that makes it the logger's file empties it).
py::object open_log_file(py::handle path, bool clear_old, bool empty_later) {
    py::object io_open = py::module_::import("io").attr("open");
    py::dict how(py::arg("encoding") = k_file_encoding, py::arg("newline") = "");
    if (empty_later) {
        py::object os_open = py::module_::import("os").attr("open");
        how["opener"] = py::cpp_function(
            [os_open](py::handle name, int flags) { return os_open(name, flags & ~O_TRUNC, 0666); });
    }
    return io_open(path, clear_old ? "w" : "a", **how);
}

// Makes the logger's file `f` (opened, not emptied yet, for `filename`): its first file, or a switch to it;
// with `clear_old`, emptied once nothing of the logger's is written to it any more. Prints the line with
// `verbose`. With `tell`, raises the error of the old file that the script was not told of.
void switch_to(Self self, const std::shared_ptr<LoggerState>& st, py::handle filename, py::object f,
               py::object writer, bool clear_old, bool verbose, bool tell) {
    bool after_row = false;  // a switch made after the row being made
    py::object direct;    // a switch this call makes itself
    uint64_t ticket = 0;  // a switch handed to the saving thread
    py::object queue_ = read(self, "save_data_queue");
    {
        GuardHeld held(self);
        // A closed logger's saving thread has ended: a file opened now would never be written.
        bool closed = true;
        try {
            closed = refused(self);
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        if (closed) {
            f.attr("close")();
            return;
        }
        // The gate is the constructor's until a first file opens; after that only the saving thread takes
        // it, for a moment each pass, and a later open merely switches files under it.
        const bool gate_ours = read(self, "f_handle").is_none();
        // A file that a switch empties is emptied by the switch, once the old file has its rows and is
        // closed: it may be the very file the logger writes, whose rows would otherwise land at their old
        // place after it.
        const bool empty_at_switch = clear_old && !gate_ours;
        if (gate_ours) {
            if (clear_old) empty_file(f);
            // The rows queued so far go to this file.
            self.attr("filename") = filename;
            self.attr("f_handle") = f;
            st->file = f;
            st->dialect = writer.attr("dialect");
            self.attr("writer_csv") = writer;
            if (!has_attr(self, k_ended_attr)) {
                read(self, "save_data_lock").attr("release")();
                st->gate_opened.store(true);
            }
        } else if (RowBeingMade* m = RowBeingMade::for_logger(*st)) {
            // Asked by a field's text: the switch comes after the row being made, without waiting for it.
            after_row = true;
            m->asked.append(switch_marker(filename, f, writer, empty_at_switch, 0));
        } else if (st->mode.load() == LoggerState::queued && st->saving.load()) {
            // Behind the rows queued so far, which go to the old file: the saving thread switches files.
            ticket = ++st->switches_asked;
            put_queued(queue_, switch_marker(filename, f, writer, empty_at_switch, ticket));
        } else {
            direct = switch_marker(filename, f, writer, empty_at_switch, 0);
        }
    }
    // Returns once the old file holds every row logged before the call, and is closed; but for the saving
    // thread itself (a finalizer that a collection runs there), which makes the switch after this.
    if (ticket && st->saving_thread.load() != std::this_thread::get_id()) st->wait_switched(ticket);
    if (direct) {
        st->wait_drained();
        make_switch(self, *st, direct);
    }
    if (verbose) {
        py::object name = in_script_call([&] { return PyObject_Str(filename.ptr()); });
        py::print("Opened file name: (" + name.cast<std::string>() + ")");
    }
    // The switch is made: the new file logs. The old one's error (its last rows, or an earlier one the script
    // was not told of) is raised all the same: a switch is how a script leaves a failing file.
    if (tell && !after_row) raise_file_error(*st);
}

py::object open_file(Args& a) {
    Self self = a.self();
    // A path only: io.open takes a number for a descriptor and owns it, so a device's socket or standard
    // output would become the log and be closed when the file changes.
    py::object path = in_script_call([&] { return PyOS_FSPath(a[1].ptr()); });
    // Truth tests run before the guard is taken: they may run a script's code, which may call the logger.
    const bool clear_old = truth_of(a[2]);
    const bool verbose = truth_of(a[3]);
    auto st = own_state(self);
    if (refused(self)) return py::int_(0);
    // Opened before the guard is taken, since the open runs the host's own code, where signals' handlers
    // and collections run; emptied only once it is known whose file it is. Nothing changes until the file
    // is open: a refused open leaves the logger as it was.
    py::object f = open_log_file(path, clear_old, clear_old);
    py::object writer = a.global("csv").attr("writer")(f);
    py::object filename = py::reinterpret_borrow<py::object>(a[1]);
    // Asked by a signal's handler or a finalizer in the middle of this thread's own call of the logger: the
    // switch is made once that call lets go of the logger.
    if (GuardHeld* holder = GuardHeld::held_here(self)) {
        ScriptObject<py::object> logger = py::reinterpret_borrow<py::object>(self.plain());
        holder->ask([logger, st, filename, f, writer, clear_old, verbose] {
            asked_quietly(logger, [&] { switch_to(logger, st, filename, f, writer, clear_old, verbose, false); });
        });
        return py::int_(0);
    }
    switch_to(self, st, filename, f, writer, clear_old, verbose, true);
    return py::int_(0);
}

// Through `self`, so a script's override is honoured, and may run as long as it likes.
void call_own(Self self, const char* name, py::handle value) {
    py::list list;
    list.append(value);
    py::object method = read(self, name);
    py::tuple args = py::make_tuple(list);
    py::object r = py::reinterpret_steal<py::object>(call_script(method.ptr(), args.ptr(), nullptr));
    if (!r) throw py::error_already_set();
}

py::object one_row_of_list(Args& a) {
    own_state(a.self());
    call_own(a.self(), "Logger_write2DList", a[1]);
    return py::int_(0);
}

// A value that len() measures and that is a sequence (so not a mapping, a set or an iterator).
PyObject* finite_sequence(py::handle v, const char* what) {
    if (!PySequence_Check(v.ptr()) || in_script([&] { return PyObject_Size(v.ptr()); }) < 0) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a sequence, not '%.100s'", what, Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return v.ptr();
}

// A text field the file cannot encode (a lone surrogate) would fail only in the saving thread, taking its
// whole item with it: it is refused here with the codec's own error. Other fields become text only as the
// csv writer writes them, as they always did.
void check_encodable(py::handle fields) {
    for (py::handle v : py::reinterpret_borrow<py::list>(fields)) {
        if (!PyUnicode_Check(v.ptr()) || PyUnicode_IS_ASCII(v.ptr())) continue;
        PyObject* bytes = PyUnicode_AsEncodedString(v.ptr(), k_file_encoding, nullptr);
        if (!bytes) throw py::error_already_set();
        Py_DECREF(bytes);
    }
}

// The item is made here, in the caller's thread, as a list of lists: whatever the saving thread is
// handed it can walk to its end, and a value too large to make fails at the call with nothing queued.
// A row that is a plain list stays the caller's own and is written as it stands when its turn comes.
py::object log_rows(Args& a) {
    auto st = own_state(a.self());
    if (refused(a.self())) return py::int_(0);
    // An error of the file that the script was not told of yet, in place of this call's rows: it learns
    // which rows were taken. A field's text of a row being made is not the script's flow, and waits on nothing.
    if (!RowBeingMade::for_logger(*st)) raise_file_error(*st);
    // A tuple, which no row's own code can shorten under the loop.
    PyObject* given = finite_sequence(a[1], "value_mat");
    py::object rows = in_script_call([&] { return PySequence_Tuple(given); });
    const Py_ssize_t n = PyTuple_GET_SIZE(rows.ptr());
    py::list item;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = PyTuple_GET_ITEM(rows.ptr(), i);
        if (PyList_CheckExact(row.ptr())) {
            check_encodable(row);
            item.append(row);
            continue;
        }
        PyObject* fields = finite_sequence(row, "a row");
        py::object made = in_script_call([&] { return PySequence_List(fields); });
        check_encodable(made);
        item.append(made);
    }
    log_item(a.self(), st, item, reporter(a));
    return py::int_(0);
}

}  // namespace

void log_item(Self self, const std::shared_ptr<LoggerState>& st, py::handle item, py::handle where) {
    // Asked by a field's text of a row this thread is making for this logger: behind that row.
    if (RowBeingMade::for_logger(*st)) {
        write_here(self, *st, item, where);
        return;
    }
    // Made by a signal's handler or a finalizer that a collection ran in the middle of this thread's own
    // call of the logger: behind what that call does.
    if (GuardHeld* holder = GuardHeld::held_here(self)) {
        ScriptObject<py::object> logger = py::reinterpret_borrow<py::object>(self.plain());
        py::object rows = py::reinterpret_borrow<py::object>(item);
        py::object reporter = py::reinterpret_borrow<py::object>(where);
        holder->ask([logger, st, rows, reporter] {
            asked_quietly(logger, [&] { log_item(logger, st, rows, reporter); });
        });
        return;
    }
    {
        py::object queue_ = read(self, "save_data_queue");
        GuardHeld held(self);
        if (refused(self)) return;
        if (st->mode.load() == LoggerState::queued) {
            put_queued(queue_, item);
            return;
        }
    }
    // Behind the rows this thread queued before the exit ended the saving thread.
    st->wait_drained();
    if (refused(self)) return;
    write_here(self, *st, item, where);
    // A field's text closed the logger meanwhile: its rows are written, the file is closed now.
    if (st->close_asked.exchange(false)) write_what_is_left(self, *st, where, true);
    // Written in this thread: the file's error, if any, is this call's own.
    raise_file_error(*st);
}

namespace {

py::object one_row_of_value(Args& a) {
    own_state(a.self());
    call_own(a.self(), "Logger_writeList", a[1]);
    return py::int_(0);
}

}  // namespace

}  // namespace logger

using namespace logger;


bool logger_inherited(Self self) {
    auto st = state_of(self);
    return st && st->inherited();
}

bool logger_open(Self self) {
    auto st = state_of(self);
    return st && !st->inherited() && !st->closed.load();
}

void close_logger_file_at_end(Self self) {
    auto st = state_of(self);
    if (!st || st->inherited()) return;
    py::object f = own_attr(self.plain(), "f_handle");
    if (f && !f.is_none() && !py::bool_(f.attr("closed"))) f.attr("close")();
}

void bind_data_logger(py::dict ns, Body finalizer) {
    g_open_loggers = py::module_::import("weakref").attr("WeakSet")().release().ptr();
    register_exit_step();
    def_class(ns, ClassDef{"DataLogger", {}, nullptr, {
        {"__init__", "self", init},
        {"__del__", "self", finalizer},
        {"__reduce_ex__", "self, protocol", refuse_copy},
        {"_Logger_close", "self, verbose=True", logger_close, nullptr, Kind::Method, "Close CSV file."},
        {"Logger_openFile", "self, filename, clear_old=True, verbose=True", open_file, nullptr, Kind::Method,
         "Open CSV file."},
        {"Logger_writeHeader", "self, header", one_row_of_list, nullptr, Kind::Method, "Write header into file."},
        {"Logger_writeList", "self, value_list", one_row_of_list, nullptr, Kind::Method, "Write list into file."},
        {"Logger_write2DList", "self, value_mat", log_rows, nullptr, Kind::Method,
         "Write list of list into file."},
        {"Logger_writeValue", "self, value", one_row_of_value, nullptr, Kind::Method, "Write value into file."},
        {"_saveStreamingDataThread", "self, queue_", save_thread},
    }});
}

}  // namespace vz
