// The CSV data logger: writes queue rows, a saving thread writes them through the host's csv writer.
#include "foundation/data_logger.h"

#include "foundation/logger_state.h"
#include "foundation/conversions.h"
#include "module/gil.h"
#include "module/own_state.h"
#include "module/steps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

namespace vz {
namespace logger {

PyObject* g_open_loggers = nullptr;

namespace {

// The log file's text encoding; rows are checked against it at the call (see check_encodable).
constexpr const char* k_file_encoding = "utf-8";

// Whether the logger has the attribute: a script's class may run code of its own in the look-up.
bool has_attr(Self self, const char* name) {
    return in_script([&] { return PyObject_HasAttrString(self.ptr(), name); }) == 1;
}

// What a closed logger's opens and writes raise: the error a closed file gives for the same misuse, which
// a script already catches, with a text that names what is closed.
constexpr const char* k_closed_text = "The data logger is closed: create a new object to log again.";
// What every call on a logger inherited across a fork raises: its file, queue and locks are the parent's.
constexpr const char* k_inherited_text =
    "The data logger belongs to the process this one was forked from: create a new object to log here.";

constexpr const char* k_state_attr = "_logger_state";
constexpr const char* k_state_name = "vozid.logger";

}  // namespace

std::shared_ptr<LoggerState> state_of(Self self) {
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* cap = PyDict_GetItemString(d, k_state_attr);
    Py_DECREF(d);
    if (!cap || !PyCapsule_IsValid(cap, k_state_name)) return nullptr;
    return *static_cast<std::shared_ptr<LoggerState>*>(PyCapsule_GetPointer(cap, k_state_name));
}

namespace {

py::capsule new_state() { return owning_capsule(std::make_shared<LoggerState>(), k_state_name); }

// The state of a logger of this process; the error at once for one inherited across a fork, before
// anything of it is touched. A script's subclass whose __init__ skipped ours gets a blank state.
std::shared_ptr<LoggerState> own_state(Self self) {
    auto st = state_of(self);
    if (!st) return std::make_shared<LoggerState>();
    if (st->inherited()) conv::raise(PyExc_ValueError, k_inherited_text);
    return st;
}

bool is_queue_empty(py::error_already_set& e) { return e.matches(py::module_::import("queue").attr("Empty")); }

// The logger's csv writer, or None while no file was ever opened (there is nowhere to write).
py::object writer_of(Self self) {
    if (read(self, "f_handle").is_none()) return py::none();
    return read(self, "writer_csv");
}

}  // namespace

// One queue item (a list of rows) through the csv writer. A bad item is reported and skipped,
// so one wrong call does not stop the logging of everything after it. The fields' own text is a
// script's code (see call_script).
void write_item(py::handle writer, py::handle item, py::handle where, LoggerState* saving) {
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

bool truth_of(py::handle v) {
    int t = in_script([&] { return PyObject_IsTrue(v.ptr()); });
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Set on a logger by its first close, or by the exit's end of its saving thread: the gate is free.
constexpr const char* k_ended_attr = "_logger_ended";


// Checked before the guard is taken as well as under it: once closed, a field's own text that writes to
// its logger while close drains the queue is refused at once rather than waiting on close's guard. True
// when the call is to be dropped instead: another thread of the script still logs to a closed logger
// while the interpreter exits, which ends with the process; a traceback for it would only be noise.
bool refused(Self self) {
    if (!truth_of(read(self, "killed"))) return false;
    if (g_closed_at_exit.load() && std::this_thread::get_id() != g_exit_thread) return true;
    conv::raise(PyExc_ValueError, k_closed_text);
}

}  // namespace

// The first part of a logger's end, under its guard: `closing` marks it closed; else (the exit's end of
// its saving thread) its writes wait for the drain from now on and then go to the file directly. The
// first end frees the gate and wakes the thread. False when there is nothing for the exit to end.
bool begin_end(Self self, LoggerState& st, bool closing) {
    GuardHeld held(self);
    if (!closing && (truth_of(read(self, "killed")) || st.mode.load() != LoggerState::queued)) return false;
    // Only the first end frees the gate: a second one (the exit's, while the script's own close runs in
    // another thread) would take the thread passing the gate for the hold since construction, and
    // release it under the thread. `killed` cannot tell: a product's close sets it first.
    const bool first = !has_attr(self, k_ended_attr);
    self.attr(k_ended_attr) = true;
    if (closing) self.attr("killed") = true;
    else st.mode.store(LoggerState::draining);
    if (first) {
        py::object gate = read(self, "save_data_lock");
        // Leave the gate free whether or not a file was opened, and wake a thread waiting for an item.
        // A failed try means either the hold since construction (no file yet) or the thread passing
        // the gate at this moment; only the first is ours to release.
        bool got = py::bool_(gate.attr("acquire")(false));
        // Behind every row queued so far: the thread writes them all before it ends.
        read(self, "save_data_queue").attr("put")(py::none());
        if (got || read(self, "f_handle").is_none()) gate.attr("release")();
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

// The last part of a logger's end, once its saving thread has ended or been given up: writes what is left
// in the queue and flushes the file (the exit, whose loggers stay open for the exit handlers that run
// after it) or closes it. Behind a thread the exit gave up on, only rows whose text runs none of the
// script's code are written: the exit does not wait on that code in its own thread either. One thread
// at a time, so a second close returns only once the first one closed the file; a close that a field's
// text asks meanwhile closes the file here.
void finish_end(Self self, LoggerState& st, py::handle where, bool closing) {
    st.begin_finish();
    struct Finished {
        LoggerState& st;
        ~Finished() { st.end_finish(); }
    } finished{st};
    if (file_open(self)) {
        py::object queue_ = read(self, "save_data_queue");
        while (true) {
            py::object item;
            try {
                item = queue_.attr("get_nowait")();
            } catch (py::error_already_set& e) {
                if (is_queue_empty(e)) break;
                throw;
            }
            if (item.is_none()) continue;
            write_now(self, st, st.abandoned.load() && !is_switch(item) ? plain_rows(item) : item, where);
        }
        closing = st.finish_pending.exchange(false) || closing;
        GuardHeld held(self);
        if (file_open(self)) read(self, "f_handle").attr(closing ? "close" : "flush")();
    } else {
        closing = st.finish_pending.exchange(false) || closing;
    }
    st.set_drained();
    if (!closing || !g_open_loggers) return;
    PyObject* r = PyObject_CallMethod(g_open_loggers, "discard", "O", self.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

namespace {

void close_logger(Self self, py::handle where) {
    auto st = own_state(self);
    begin_end(self, *st, true);
    // Asked by a field's text of a row this thread is making for this logger: the logger is closed to
    // writes from now on, and whoever makes the row writes the rest and closes the file once it is done.
    if (Making::of(*st)) {
        st->finish_pending.store(true);
        return;
    }
    // Joined without the guard: the thread's write may run a field's own code, which may call the logger.
    // A logger made once the exit ended the saving threads never started its own.
    py::object thread = read(self, "save_data_thread");
    py::object current = py::module_::import("threading").attr("current_thread")();
    if (!thread.is(current) && !thread.attr("ident").is_none() && !st->abandoned.load()) thread.attr("join")();
    finish_end(self, *st, where, true);
}

}  // namespace

void report(Self self, py::error_already_set& e) {
    e.restore();
    PyErr_WriteUnraisable(self.ptr());
}

namespace {

void remember(Self self) {
    // A script's subclass without weak references is simply not closed at exit.
    PyObject* r = PyObject_CallMethod(g_open_loggers, "add", "O", self.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

py::handle reporter(Args& a) { return a.func ? py::handle(a.func) : a.self().plain(); }

// The saving thread's csv writer for the logger's current file, with the dialect of the logger's own:
// each row goes to the file unless the exit gave up on the thread, which then stays where it is.
py::object pen_for(Self self, const std::shared_ptr<LoggerState>& st) {
    py::object write = read(self, "f_handle").attr("write");
    py::cpp_function pen([st, write](py::handle text) {
        if (st->abandoned.load()) release_the_gil_and_stay_until_the_process_ends();
        st->phase.store(LoggerState::writing);
        write(text);
        st->phase.store(LoggerState::text);
        st->written.fetch_add(1);
    });
    py::object sink = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = pen);
    return py::module_::import("csv").attr("writer")(sink, py::arg("dialect") = read(self, "writer_csv").attr("dialect"));
}

// The saving loop. `logger()` gives the logger, or None once it is gone: the thread that runs this
// loop holds it only to read its attributes, never while it waits or writes, so dropping the last
// reference to a logger (or to the product it is part of) reclaims it.
void saving_loop(const std::function<py::object()>& logger, py::handle queue_, py::handle where,
                 const std::shared_ptr<LoggerState>& st) {
    py::object pen, made_for;  // the thread's writer, and the logger's writer it was made after
    // False once the logger is gone.
    auto write_or_switch = [&](py::handle item) {
        ScriptObject<py::object> self = logger();
        if (self.is_none()) return false;
        if (is_switch(item)) {
            pen = made_for = py::none();  // lets go of the old file, which the switch closes
            make_switch(self, *st, item);
            return true;
        }
        // Only the writer is held while it writes: a script that drops its last reference meanwhile
        // closes the logger on its own thread, which waits for this write, not on this one.
        py::object current = writer_of(self);
        if (current.is_none()) {
            pen = made_for = py::none();
        } else if (!current.is(made_for)) {
            pen = pen_for(self, st);
            made_for = current;
        }
        self = py::object();
        write_item(pen, item, where, st.get());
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
        gate.attr("acquire")();
        try {
            gate.attr("release")();
        } catch (py::error_already_set& e) {
            // A logger that went away uncollected frees the gate whoever holds it (see wake_when_gone).
            if (!e.matches(PyExc_RuntimeError) || !logger().is_none()) throw;
            return;
        }
        py::object item;
        try {
            item = queue_.attr("get")(py::arg("timeout") = timeout);
        } catch (py::error_already_set& e) {
            if (is_queue_empty(e)) continue;  // a long quiet spell is not the end of logging
            throw;
        }
        ScriptObject<py::object> self = logger();
        if (self.is_none()) return;
        if (item.is_none()) {
            // An end's wake-up, behind everything queued before it.
            if (truth_of(read(self, "killed")) || st->mode.load() != LoggerState::queued) return;
            continue;
        }
        self = py::object();
        // What the fields' texts ask of this logger while the thread makes the item's rows comes after them.
        Making frame(*st);
        if (!write_or_switch(item)) return;
        for (size_t i = 0; i < py::len(frame.pending); ++i)
            if (!write_or_switch(frame.pending[i])) return;
    }
}

py::object save_thread(Args& a) {
    py::object logger = py::reinterpret_borrow<py::object>(a.self().plain());
    saving_loop([&] { return logger; }, a[1], reporter(a), own_state(a.self()));
    return py::none();
}

// The saving thread's own reference to its logger: weak, with a callback that lets the thread out
// of its waits when the logger is collected without its close having run (a script's __del__ that
// does not call the library's): the thread then finds the reference dead and ends. In a forked child the
// gate and queue are the parent's, and the thread is not there to let out.
py::object weak_logger(Self self, py::object gate, py::object queue_, std::shared_ptr<LoggerState> st) {
    py::cpp_function wake_when_gone([gate, queue_, st](py::handle) {
        if (st->inherited()) return;
        try {
            // Free the gate whoever holds it: the object since construction (no file was opened), or the
            // thread passing it, which then takes its failed release for the end it is.
            gate.attr("acquire")(false);
            gate.attr("release")();
            queue_.attr("put")(py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("vozid: waking a data logger's thread");
        }
    });
    PyObject* ref = PyWeakref_NewRef(self.ptr(), wake_when_gone.ptr());
    if (!ref) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ref);
}

// A logger without a saving thread: its writes go to the file in the caller's thread.
void write_directly(Self self, LoggerState& st) {
    self.attr(k_ended_attr) = true;
    st.set_drained();
}

py::object init(Args& a) {
    Self self = a.self();
    py::capsule state = new_state();
    auto st = *static_cast<std::shared_ptr<LoggerState>*>(state.get_pointer());
    self.attr(k_state_attr) = state;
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
    // The thread runs the library's loop over a weak reference: a bound method would keep the object
    // alive for as long as the thread waits, that is for ever.
    py::object ref = weak_logger(self, gate, queue_, st);
    py::object where = a.global("DataLogger").attr("_saveStreamingDataThread");
    py::cpp_function run([ref, where, st](py::handle q) {
        struct Ended {
            LoggerState& st;
            ~Ended() { st.saving_ended(); }
        } ended{*st};
        saving_loop([&] { return ref(); }, q, where, st);
        // A field's text closed the logger while this thread made its row: the thread ends it.
        if (st->finish_pending.load()) {
            ScriptObject<py::object> self = ref();
            if (!self.is_none()) finish_end(self, *st, where, true);
        }
    });
    py::object thread = a.global("threading").attr("Thread")(
        py::arg("target") = run, py::arg("args") = py::make_tuple(queue_), py::arg("daemon") = true);
    self.attr("save_data_thread") = thread;
    remember(self);
    // Made once the exit ended the saving threads (by an exit handler that runs after that step), or where
    // the interpreter takes no new thread (some refuse them in any exit handler): it writes directly, as
    // those loggers do now.
    if (g_closed_at_exit.load()) {
        write_directly(self, *st);
        return py::none();
    }
    st->saving.store(true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set& e) {
        st->saving.store(false);
        if (!e.matches(PyExc_RuntimeError)) throw;
        write_directly(self, *st);
    }
    return py::none();
}

py::object logger_close(Args& a) {
    close_logger(a.self(), reporter(a));
    return py::int_(0);
}

py::object open_file(Args& a) {
    Self self = a.self();
    // A path only: io.open takes a number for a descriptor and owns it, so a device's socket or standard
    // output would become the log and be closed when the file changes.
    py::object path = in_script_call([&] { return PyOS_FSPath(a[1].ptr()); });
    // Truth tests run before the guard is taken: they may run a script's code, which may call the logger.
    const char* mode = truth_of(a[2]) ? "w" : "a";
    const bool verbose = truth_of(a[3]);
    auto st = own_state(self);
    if (refused(self)) return py::int_(0);
    py::object direct;    // a switch this call makes itself
    uint64_t ticket = 0;  // a switch handed to the saving thread
    {
        GuardHeld held(self);
        // A closed logger's saving thread has ended: a file opened now would never be written.
        if (refused(self)) return py::int_(0);
        // The gate is the constructor's until a first file opens; after that only the saving thread takes
        // it, for a moment each pass, and a later open merely switches files under it.
        const bool gate_ours = read(self, "f_handle").is_none();
        // Nothing changes until the file is open: a refused open leaves the logger as it was.
        py::object f = py::module_::import("io").attr("open")(
            path, mode, py::arg("encoding") = k_file_encoding, py::arg("newline") = "");
        py::object writer = a.global("csv").attr("writer")(f);
        if (gate_ours) {
            // The rows queued so far go to this file.
            self.attr("filename") = a[1];
            self.attr("f_handle") = f;
            self.attr("writer_csv") = writer;
            if (!has_attr(self, k_ended_attr)) read(self, "save_data_lock").attr("release")();
        } else if (Making* m = Making::of(*st)) {
            // Asked by a field's text: the switch comes after the row being made, without waiting for it.
            m->pending.append(switch_marker(a[1], f, writer, 0));
        } else if (st->mode.load() == LoggerState::queued && st->saving.load()) {
            // Behind the rows queued so far, which go to the old file: the saving thread switches files.
            ticket = ++st->switches_asked;
            read(self, "save_data_queue").attr("put")(switch_marker(a[1], f, writer, ticket));
        } else {
            direct = switch_marker(a[1], f, writer, 0);
        }
    }
    // Returns once the old file holds every row logged before the call, and is closed.
    if (ticket) st->wait_switched(ticket);
    if (direct) {
        st->wait_drained();
        make_switch(self, *st, direct);
    }
    if (verbose) {
        py::object name = in_script_call([&] { return PyObject_Str(a[1].ptr()); });
        py::print("Opened file name: (" + name.cast<std::string>() + ")");
    }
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

py::object write_list(Args& a) {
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
py::object write_2d_list(Args& a) {
    auto st = own_state(a.self());
    if (refused(a.self())) return py::int_(0);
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
    // Asked by a field's text of a row this thread is making for this logger: behind that row.
    if (Making::of(*st)) {
        write_now(a.self(), *st, item, reporter(a));
        return py::int_(0);
    }
    {
        GuardHeld held(a.self());
        if (refused(a.self())) return py::int_(0);
        if (st->mode.load() == LoggerState::queued) {
            read(a.self(), "save_data_queue").attr("put")(item);
            return py::int_(0);
        }
    }
    // Behind the rows this thread queued before the exit ended the saving thread.
    st->wait_drained();
    if (refused(a.self())) return py::int_(0);
    write_now(a.self(), *st, item, reporter(a));
    // A field's text closed the logger meanwhile: its rows are written, the file is closed now.
    if (st->finish_pending.exchange(false)) finish_end(a.self(), *st, reporter(a), true);
    return py::int_(0);
}

py::object write_value(Args& a) {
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
        {"_Logger_close", "self, verbose=True", logger_close, nullptr, Kind::Method, "Close CSV file."},
        {"Logger_openFile", "self, filename, clear_old=True, verbose=True", open_file, nullptr, Kind::Method,
         "Open CSV file."},
        {"Logger_writeHeader", "self, header", write_list, nullptr, Kind::Method, "Write header into file."},
        {"Logger_writeList", "self, value_list", write_list, nullptr, Kind::Method, "Write list into file."},
        {"Logger_write2DList", "self, value_mat", write_2d_list, nullptr, Kind::Method,
         "Write list of list into file."},
        {"Logger_writeValue", "self, value", write_value, nullptr, Kind::Method, "Write value into file."},
        {"_saveStreamingDataThread", "self, queue_", save_thread},
    }});
}

}  // namespace vz
