// How rows reach a logger's file outside the saving thread's queue, and how a logger switches files:
// rows written straight to the file, and what a field's text asks of the logger whose row it is in.
#include "foundation/logger_state.h"

#include <sys/stat.h>

#include <utility>

#include <pybind11/pybind11.h>

namespace vz::logger {

namespace {

// Each row being made is the thread's own.
thread_local RowBeingMade* t_row_being_made = nullptr;

// Tells a switch from a queue item, which a script may make of anything but this.
py::object switch_tag() {
    static PyObject* tag = py::capsule(&t_row_being_made, "vozid.logger.switch").release().ptr();
    return py::reinterpret_borrow<py::object>(tag);
}

// One item's rows straight to the file: a csv writer of this call's own (its dialect the logger's) makes
// each row's text, running the fields' own code without the guard, and each whole row goes to the file
// under the guard. Flushed, as nothing may close the file before the process ends.
void rows_here(Self self, LoggerState& st, py::handle item, py::handle where) {
    if (read(self, "f_handle").is_none()) return;  // no file was ever opened: nowhere to write
    py::object logger = py::reinterpret_borrow<py::object>(self.plain());
    LoggerState* state = &st;
    py::object writer = writer_into(self, py::cpp_function([logger, state](py::handle text) {
        GuardHeld held(logger);
        on_file(*state, [&] { read(logger, "f_handle").attr("write")(text); });
    }));
    rows_through_writer(writer, item, where);
    GuardHeld held(self);
    if (file_open(self)) on_file(st, [&] { read(self, "f_handle").attr("flush")(); });
}

void item_here(Self self, LoggerState& st, py::handle item, py::handle where) {
    if (is_switch(item)) make_switch(self, st, item);
    else rows_here(self, st, item, where);
}

}  // namespace

void empty_file(py::handle f) {
    struct stat s;
    int fd = f.attr("fileno")().cast<int>();
    if (::fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) f.attr("truncate")(0);
}

RowBeingMade::RowBeingMade(LoggerState& st) : m_state(&st), m_outer(t_row_being_made) { t_row_being_made = this; }
RowBeingMade::~RowBeingMade() { t_row_being_made = m_outer; }

RowBeingMade* RowBeingMade::for_logger(LoggerState& st) {
    for (RowBeingMade* m = t_row_being_made; m; m = m->m_outer)
        if (m->m_state == &st) return m;
    return nullptr;
}

py::object switch_marker(py::handle filename, py::handle file, py::handle writer, bool empty, uint64_t ticket) {
    return py::make_tuple(switch_tag(), filename, file, writer, empty, ticket);
}

bool is_switch(py::handle item) {
    return PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 6 &&
           PyTuple_GET_ITEM(item.ptr(), 0) == switch_tag().ptr();
}

void switch_files(LoggerState& st, py::handle marker) {
    py::tuple m = py::reinterpret_borrow<py::tuple>(marker);
    py::object old = std::exchange(st.file, py::object(m[2]));
    st.dialect = m[3].attr("dialect");
    if (old && !py::bool_(old.attr("closed"))) on_file(st, [&] { old.attr("close")(); });
    if (m[4].cast<bool>()) on_file(st, [&] { empty_file(m[2]); });
    if (m[5].cast<uint64_t>() != 0) st.switch_made();
}

void make_switch(Self self, LoggerState& st, py::handle marker) {
    py::tuple m = py::reinterpret_borrow<py::tuple>(marker);
    {
        GuardHeld held(self);
        py::object old = read(self, "f_handle");
        self.attr("filename") = m[1];
        self.attr("f_handle") = m[2];
        st.file = m[2];
        st.dialect = m[3].attr("dialect");
        self.attr("writer_csv") = m[3];
        // Closed even when its last rows cannot be written: the host closes a file whose flush failed.
        if (!old.is_none() && !py::bool_(old.attr("closed"))) on_file(st, [&] { old.attr("close")(); });
        if (m[4].cast<bool>()) on_file(st, [&] { empty_file(m[2]); });
    }
    if (m[5].cast<uint64_t>() != 0) st.switch_made();
}

void write_here(Self self, LoggerState& st, py::handle item, py::handle where) {
    if (RowBeingMade* m = RowBeingMade::for_logger(st)) {
        m->asked.append(item);
        return;
    }
    RowBeingMade row(st);
    item_here(self, st, item, where);
    for (size_t i = 0; i < py::len(row.asked); ++i) item_here(self, st, row.asked[i], where);
}

}  // namespace vz::logger
