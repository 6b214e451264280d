// How rows reach a logger's file outside the saving thread's queue, and how a logger switches files:
// rows written straight to the file, and what a field's text asks of the logger whose row it is in.
#include "foundation/logger_state.h"

#include <pybind11/pybind11.h>

namespace vz::logger {

namespace {

// Each frame is the thread's own, as is the row it stands for.
thread_local Making* t_making = nullptr;

// Tells a switch from a queue item, which a script may make of anything but this.
py::object switch_tag() {
    static PyObject* tag = py::capsule(&t_making, "vozid.logger.switch").release().ptr();
    return py::reinterpret_borrow<py::object>(tag);
}

// One item's rows straight to the file: a csv writer of this call's own (its dialect the logger's) makes
// each row's text, running the fields' own code without the guard, and each whole row goes to the file
// under the guard. Flushed, as nothing may close the file before the process ends.
void write_rows(Self self, py::handle item, py::handle where) {
    if (read(self, "f_handle").is_none()) return;  // no file was ever opened: nowhere to write
    py::object logger = py::reinterpret_borrow<py::object>(self.plain());
    py::cpp_function put([logger](py::handle text) {
        GuardHeld held(logger);
        read(logger, "f_handle").attr("write")(text);
    });
    py::object sink = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = put);
    py::object writer =
        py::module_::import("csv").attr("writer")(sink, py::arg("dialect") = read(self, "writer_csv").attr("dialect"));
    write_item(writer, item, where);
    GuardHeld held(self);
    if (file_open(self)) read(self, "f_handle").attr("flush")();
}

void write_one(Self self, LoggerState& st, py::handle item, py::handle where) {
    if (is_switch(item)) make_switch(self, st, item);
    else write_rows(self, item, where);
}

}  // namespace

Making::Making(LoggerState& st) : m_state(&st), m_outer(t_making) { t_making = this; }
Making::~Making() { t_making = m_outer; }

Making* Making::of(LoggerState& st) {
    for (Making* m = t_making; m; m = m->m_outer)
        if (m->m_state == &st) return m;
    return nullptr;
}

py::object switch_marker(py::handle filename, py::handle file, py::handle writer, uint64_t ticket) {
    return py::make_tuple(switch_tag(), filename, file, writer, ticket);
}

bool is_switch(py::handle item) {
    return PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 5 &&
           PyTuple_GET_ITEM(item.ptr(), 0) == switch_tag().ptr();
}

void make_switch(Self self, LoggerState& st, py::handle marker) {
    py::tuple m = py::reinterpret_borrow<py::tuple>(marker);
    {
        GuardHeld held(self);
        py::object old = read(self, "f_handle");
        self.attr("filename") = m[1];
        self.attr("f_handle") = m[2];
        self.attr("writer_csv") = m[3];
        if (!old.is_none() && !py::bool_(old.attr("closed"))) old.attr("close")();
    }
    if (m[4].cast<uint64_t>() != 0) st.switch_made();
}

void write_now(Self self, LoggerState& st, py::handle item, py::handle where) {
    if (Making* m = Making::of(st)) {
        m->pending.append(item);
        return;
    }
    Making frame(st);
    write_one(self, st, item, where);
    for (size_t i = 0; i < py::len(frame.pending); ++i) write_one(self, st, frame.pending[i], where);
}

}  // namespace vz::logger
