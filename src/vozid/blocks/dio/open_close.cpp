// Opening and closing digital pins and ports, for inputs and outputs alike.
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"

namespace vz::dio {
namespace {

template <const Side& S>
Op open_pins(Call& c) {
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c[1]);
    py::object pins = pin_list_of(c, c[2]);
    c.self().attr(S.check_port_and_pin)(port, pins);
    py::object roles = co_await c.call("Sys_getPinModeInPort", py::make_tuple(port), timeout_kw(c));
    check_roles(S, roles, pins);
    py::object mask = mask_of(c, pins);
    co_return co_await c.call("_setDIOCurrent", py::make_tuple(port, mask, 0xFFFF, S.direction, 0), timeout_kw(c));
}

template <const Side& S>
Op open_port(Call& c) {
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c[1]);
    c.self().attr(S.check_port)(port);
    py::object roles = co_await c.call("Sys_getPinModeInPort", py::make_tuple(port), timeout_kw(c));
    // Only the pins the product offers on this port are examined, though the request covers all of them.
    check_roles(S, roles, c.self().attr(S.map)[port]);
    co_return co_await c.call("_setDIOCurrent", py::make_tuple(port, 0xFFFF, 0xFFFF, S.direction, 0), timeout_kw(c));
}

template <const Side& S>
Op close_pins(Call& c) {
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c[1]);
    py::object pins = pin_list_of(c, c[2]);
    c.self().attr(S.check_port_and_pin)(port, pins);
    py::object mask = mask_of(c, c[2]);
    co_return co_await c.call("_closeDIOInPins", py::make_tuple(port, mask), timeout_kw(c));
}

template <const Side& S>
Op close_port(Call& c) {
    if (skips_open_close(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c[1]);
    c.self().attr(S.check_port)(port);
    co_return co_await c.call("_closeDIOInPort", py::make_tuple(port), timeout_kw(c));
}

}  // namespace

const OpRow k_di_open_close[4] = {
    {"DI_closePins", "port, pin", close_pins<k_di>},
    {"DI_closePort", "port", close_port<k_di>},
    {"DI_openPins", "port, pin", open_pins<k_di>},
    {"DI_openPort", "port", open_port<k_di>},
};

const OpRow k_do_open_close[4] = {
    {"DO_closePins", "port, pin", close_pins<k_do>},
    {"DO_closePort", "port", close_port<k_do>},
    {"DO_openPins", "port, pin", open_pins<k_do>},
    {"DO_openPort", "port", open_port<k_do>},
};

}  // namespace vz::dio
