// The pin-role check of the functional ports, shared by the blocks that open one.
#include "blocks/pin_state.h"

#include "blocks/wire.h"

namespace vz {
namespace {

// Refuses a functional port when a digital pin behind it is in a role the caller does not allow.
// The port's map entry is a collection of cells, each holding a digital port and a pin. The roles
// are awaited once per digital port, then matched against the cells on that port.
const Name k_get_pin_modes{"Sys_getPinModeInPort", Name::method};

// The role of `pin` in the reported roles; an absent pin has none.
py::object role_of(py::handle roles, py::handle pin) {
    Py_ssize_t n = PySequence_Size(roles.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t k = PyNumber_AsSsize_t(pin.ptr(), PyExc_OverflowError);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Without the test for negatives, PySequence_GetItem would count from the end, and pin -1
    // would get the last pin's role.
    if (k < 0 || k >= n) return py::none();
    return py::reinterpret_steal<py::object>(PySequence_GetItem(roles.ptr(), k));
}

}  // namespace

py::list digital_ports_of(py::handle map, py::handle port) {
    py::object cells = py::reinterpret_borrow<py::object>(map)[port];
    // The set drops repeats and the sort gives a fixed order: cells (1, 0), (1, 3), (0, 2) give
    // [0, 1].
    py::set ports;
    for (py::handle cell : py::iter(cells)) ports.add(py::reinterpret_borrow<py::object>(cell)[py::int_(0)]);
    py::list sorted(ports);
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    return sorted;
}

Op check_pin_state(Call& c, const PinStateCheck& s, py::object port, py::object allow_state) {
    py::object digital = c.self().attr(s.pin_map_port)(port);
    py::object cells = c.self().attr(s.map)[port];
    for (py::handle dport : py::iter(digital)) {
        py::object roles = co_await c.call(k_get_pin_modes, py::make_tuple(dport));
        for (py::handle cell : py::iter(cells)) {
            py::object pair = py::reinterpret_borrow<py::object>(cell);
            // The roles just read belong to dport alone, so cells on other ports wait for their
            // own turn.
            if (!py_equal(pair[py::int_(0)], dport)) continue;
            py::object role = role_of(roles, pair[py::int_(1)]);
            // A pin with no reported role is refused, whatever allow_state contains.
            int allowed = role.is_none() ? 0 : PySequence_Contains(allow_state.ptr(), role.ptr());
            if (allowed < 0) throw py::error_already_set();
            if (!allowed) raise_error(s.error);
        }
    }
    co_return py::bool_(true);
}

}  // namespace vz
