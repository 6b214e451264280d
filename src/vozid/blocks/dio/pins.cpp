// The two port directions and the pin-argument and pin-role steps that the DI and DO operations share.
#include <string>

#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"
#include "comm/link.h"

namespace vz::dio {

const Side k_di{"di_dict", nm::DIPortNotAvaliableError, nm::_checkDIPort, nm::_checkDIPortAndPin, "DI", 0};
const Side k_do{"do_dict", nm::DOPortNotAvaliableError, nm::_checkDOPort, nm::_checkDOPortAndPin, "DO", 0xFFFF};

bool skips_open_close(const Call& c) {
    return product_in(product_of(c), {Product::CorraP, Product::CorraM, Product::TalloG, Product::Tizo});
}

void validate_pin(py::handle pin) {
    PyObject* p = pin.ptr();
    if (PyLong_CheckExact(p)) {
        if (is_negative(pin)) raise_error(nm::InputDataNotInRangeError);
        return;
    }
    if (!PyList_CheckExact(p)) raise_error(nm::InputTypeNotCorrectError);
    for (py::handle e : pin)
        if (!PyLong_CheckExact(e.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

py::object pin_list_of(const Call& c, py::handle pin) {
    validate_pin(pin);
    return c.self().attr(nm::_getPinIndexInList)(pin);
}

py::object mask_of(const Call& c, py::handle pin) { return c.self().attr(nm::_getPinIndexInInt)(pin); }

void check_roles(const Side& s, py::handle roles, py::handle pins) {
    py::str idle("Idle"), wanted(s.role);
    Py_ssize_t n = PySequence_Size(roles.ptr());
    if (n < 0) throw py::error_already_set();
    for (py::handle pin : py::iter(pins)) {
        // A pin the device did not report on cannot be shown free: refused like a pin in use.
        Py_ssize_t k = PyNumber_AsSsize_t(pin.ptr(), PyExc_OverflowError);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (k < 0 || k >= n) raise_error(s.port_error);
        py::object role = py::reinterpret_steal<py::object>(PySequence_GetItem(roles.ptr(), k));
        if (!role) throw py::error_already_set();
        if (!py_equal(role, idle) && !py_equal(role, wanted)) raise_error(s.port_error);
    }
}

}  // namespace vz::dio
