// Opening and closing digital pins and ports, for inputs and outputs alike.
#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"

namespace vz::dio {
namespace {

// Opens and closes digital pins and ports with four bodies that serve both directions, the Side in
// the row supplying the checks, map, role and direction bits. Each body returns 0 at once for
// products that need no opening, and otherwise checks its arguments before it sends anything. An
// open also reads the port's roles and refuses before the write if a pin is in another role, while
// a close does not look at roles. Both paths end in _setDIOCurrent, a close by way of the
// _closeDIO operations.
Op open_pins(Call& c) {
    const Side& S = c.row<Side>();
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    // The check and the role test both walk pin numbers, so a mask is split first: 5 becomes [0,
    // 2].
    py::object pins = pin_list_of(c, c[2]);
    c.self().attr(S.check_port_and_pin)(port, pins);
    py::object roles = co_await c.call(nm::Sys_getPinModeInPort, py::make_tuple(port));
    check_roles(S, roles, pins);
    py::object mask = mask_of(c, pins);
    // The list is folded back into a mask, [0, 2] giving 5. The final 0 asks for the low state.
    co_return co_await c.call(nm::_setDIOCurrent, py::make_tuple(port, mask, 0xFFFF, S.direction, 0));
}

Op open_port(Call& c) {
    const Side& S = c.row<Side>();
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(S.check_port)(port);
    py::object roles = co_await c.call(nm::Sys_getPinModeInPort, py::make_tuple(port));
    // Only the pins the product offers on this port are examined, though the request covers all of them.
    check_roles(S, roles, c.self().attr(S.map)[port]);
    co_return co_await c.call(nm::_setDIOCurrent, py::make_tuple(port, 0xFFFF, 0xFFFF, S.direction, 0));
}

Op close_pins(Call& c) {
    const Side& S = c.row<Side>();
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object pins = pin_list_of(c, c[2]);
    c.self().attr(S.check_port_and_pin)(port, pins);
    // The argument is converted directly: a plain int passes through unchanged, and a list such as
    // [1, 3] becomes 10.
    py::object mask = mask_of(c, c[2]);
    co_return co_await c.call(nm::_closeDIOInPins, py::make_tuple(port, mask));
}

Op close_port(Call& c) {
    const Side& S = c.row<Side>();
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(S.check_port)(port);
    co_return co_await c.call(nm::_closeDIOInPort, py::make_tuple(port));
}

}  // namespace

// The last member must point to a Side, because the bodies read it back as that type through
// c.row.
const OpRow k_di_open_close[4] = {
    {"DI_closePins", "port, pin", close_pins, &k_di},
    {"DI_closePort", "port", close_port, &k_di},
    {"DI_openPins", "port, pin", open_pins, &k_di},
    {"DI_openPort", "port", open_port, &k_di},
};

const OpRow k_do_open_close[4] = {
    {"DO_closePins", "port, pin", close_pins, &k_do},
    {"DO_closePort", "port", close_port, &k_do},
    {"DO_openPins", "port, pin", open_pins, &k_do},
    {"DO_openPort", "port", open_port, &k_do},
};

}  // namespace vz::dio
