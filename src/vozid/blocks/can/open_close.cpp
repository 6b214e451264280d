// Opening a CAN port after the pin-role check, and closing it after a stop; the reception gate follows.
#include "blocks/can/names.h"
#include "blocks/can/ops.h"
#include "blocks/wire.h"

namespace vz::can {
namespace {

py::object checked_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkCANPort)(port);
    return port;
}

// Whether the cell's pin has an allowed role in its digital port's role list; a pin the list does not
// reach has no role the port may take.
bool cell_allowed(Call& c, py::handle cell, py::handle roles, py::handle allowed) {
    try {
        return PyObject_IsTrue(global(c, nm::checkFuncPinMap)(cell, roles, allowed).ptr()) == 1;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_IndexError)) return false;
        throw;
    }
}

// Sends `cmd` with the port and gives its status; the gate follows only when the device agrees.
Op gate_request(Call& c, const Name& cmd, py::object port, void (*on_success)(Self self)) {
    py::list payload;
    payload.append(port);
    py::object reply = co_await echo(c, global(c, cmd), payload);
    py::object status = reply_status(reply, 1);
    if (py_equal(status, py::int_(0))) on_success(c.self());
    co_return status;
}

}  // namespace

Op check_pin_state(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object allowed = py::reinterpret_borrow<py::object>(c.arg("allow_state"));
    py::object cells = c.self().attr("can_dict")[port];
    for (py::handle dport : c.self().attr(nm::_CAN_getPinMapPort)(port)) {
        py::object roles = co_await c.call(nm::Sys_getPinModeInPort, py::make_tuple(dport));
        for (py::handle cell : cells) {
            py::object first = py::reinterpret_borrow<py::object>(cell)[py::int_(0)];
            if (!py_equal(first, dport)) continue;
            if (!cell_allowed(c, cell, roles, allowed)) raise_error(nm::CANPortNotAvaliableError);
        }
    }
    co_return py::bool_(true);
}

Op open(Call& c) {
    py::object port = checked_port(c);
    py::list allowed;
    for (const char* role : {"Idle", "DI", "DO"}) allowed.append(role);
    // The async twin of `_checkCANPinState_` is `_checkCANPinState_async`.
    co_await c.call(c.isAsync() ? "_checkCANPinState" : static_cast<const char*>(nm::_checkCANPinState_),
                    py::make_tuple(port, allowed));
    co_return co_await gate_request(c, nm::OPEN_CAN, port, open_gate);
}

Op close(Call& c) {
    py::object port = checked_port(c);
    py::object stopped = co_await c.call(nm::CAN_stop, py::make_tuple(port));
    // The stop's result goes through the status mapping once more: a failed stop's negative code is no
    // firmware status, so the close reports the catch-all firmware error and sends nothing further.
    if (int code = firmware_status(stopped)) co_return py::int_(code);
    co_return co_await gate_request(c, nm::CLOSE_CAN, port, close_gate);
}

}  // namespace vz::can
