// Opening and closing an analog input port, with the gate of the decoding, and the pin-role check.
#include <pybind11/pybind11.h>

#include "blocks/ai/ai.h"
#include "blocks/ai/names.h"

namespace vz::ai {
namespace {

void open_gate(Self self) { self.attr("ai_lock").attr("release")(); }

// The gate is closed (waiting at most for a pass in progress) and every data queue gets a marker.
void close_gate(Self self) {
    self.attr("ai_lock").attr("acquire")();
    for (py::handle q : self.attr("ai_data_queue_list")) q.attr("put_nowait")(py::bytes());
}

// The role of the cell's pin is allowed; a pin past the roles the device reports is not.
bool cell_allowed(py::handle cell, py::handle roles, py::handle allow) {
    PyObject* pin_obj = PyNumber_Index(py::reinterpret_borrow<py::object>(cell)[py::int_(1)].ptr());
    if (!pin_obj) throw py::error_already_set();
    Py_ssize_t pin = PyLong_AsSsize_t(pin_obj);
    Py_DECREF(pin_obj);
    if (pin == -1 && PyErr_Occurred()) PyErr_Clear();
    if (pin < 0 || pin >= static_cast<Py_ssize_t>(py::len(roles))) return false;
    int r = PySequence_Contains(allow.ptr(), py::reinterpret_borrow<py::object>(roles)[py::int_(pin)].ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

// The products that only move the gate answer 0 whatever the port; the others ask the device first and
// move the gate only when it accepts. A second open, a close when closed: both harmless.
Op ai_open(Call& c) {
    const Product p = product_of(c);
    if (p == Product::CorraN) co_return py::int_(0);
    if (gate_only_product(p)) {
        open_gate(c.self());
        co_return py::int_(0);
    }
    py::handle port = c.arg("port");
    c.self().attr(nm::_checkAIPort)(port);
    py::object reply = co_await echo(c, global(c, nm::OPEN_AI), port_payload(port));
    py::object code = reply_status(reply, 1);
    if (py_equal(code, py::int_(0))) open_gate(c.self());
    co_return code;
}

Op ai_close(Call& c) {
    const Product p = product_of(c);
    if (p == Product::CorraN) co_return py::int_(0);
    if (gate_only_product(p)) {
        close_gate(c.self());
        co_return py::int_(0);
    }
    py::handle port = c.arg("port");
    c.self().attr(nm::_checkAIPort)(port);
    py::object reply = co_await echo(c, global(c, nm::CLOSE_AI), port_payload(port));
    py::object code = reply_status(reply, 1);
    if (py_equal(code, py::int_(0))) close_gate(c.self());
    co_return code;
}

// One role query per digital port the AI port's cells lie on; each cell is held against the roles of
// its own digital port, and the first refused cell ends the check.
Op check_pin_state(Call& c) {
    Self self = c.self();
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object allow = py::reinterpret_borrow<py::object>(c.arg("allow_state"));
    py::object dports = self.attr(nm::_AI_getPinMapPort)(port);
    py::object cells = self.attr("ai_dict")[port];
    for (py::handle dport : dports) {
        py::object roles = co_await c.call(nm::Sys_getPinModeInPort, py::make_tuple(dport));
        for (py::handle cell : cells) {
            if (!py_equal(py::reinterpret_borrow<py::object>(cell)[py::int_(0)], dport)) continue;
            if (cell_allowed(cell, roles, allow)) continue;
            py::print(py::str(cell), py::str(roles), py::str(allow));
            raise_error(nm::AIPortNotAvaliableError);
        }
    }
    co_return py::bool_(true);
}

}  // namespace vz::ai
