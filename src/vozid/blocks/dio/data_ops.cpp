// Reading digital inputs, and writing and toggling digital outputs.
#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"

namespace vz::dio {
namespace {

// A level of a value list, clipped into 0..1; a level that is not an int is refused.
long level_of(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
    return py_compare(v, py::int_(0), Py_GT) ? 1 : 0;
}

void require_value_type(py::handle value) {
    if (!PyLong_Check(value.ptr()) && !PyList_Check(value.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

Op di_read_pins(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object pins = pin_list_of(c, c[2]);
    c.self().attr(nm::_checkDIPortAndPin)(port, pins);
    py::object mask = mask_of(c, c[2]);
    py::object states = co_await c.call(nm::_readAndGetDI, py::make_tuple(port, mask));
    py::list out;
    for (py::handle p : py::iter(pins)) out.append(states[p]);
    co_return out;
}

Op di_read_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkDIPort)(port);
    co_return co_await c.call(nm::_readAndGetDI, py::make_tuple(port, 0xFFFF));
}

// The pins are not held against the output map: any pin of the 16-bit field may be toggled.
Op do_toggle_pins(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkDOPort)(port);
    validate_pin(c[2]);
    if (PyList_CheckExact(c[2].ptr()))
        for (py::handle e : c[2])
            if (is_negative(e) || py_compare(e, py::int_(15), Py_GT)) raise_error(nm::InputDataNotInRangeError);
    py::object mask = mask_of(c, c[2]);
    co_return co_await c.call(nm::_toggleAndWriteDO, py::make_tuple(port, mask));
}

Op do_toggle_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkDOPort)(port);
    co_return co_await c.call(nm::_toggleAndWriteDO, py::make_tuple(port, 0xFFFF));
}

Op do_write_pins(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::handle pin = c[2], value = c[3];
    py::object pins = pin_list_of(c, pin);
    c.self().attr(nm::_checkDOPortAndPin)(port, pins);
    require_value_type(value);
    if (Py_TYPE(pin.ptr()) != Py_TYPE(value.ptr())) raise_error(nm::InputTypeNotConsistentError);
    py::object state;
    if (PyList_CheckExact(pin.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(pin.ptr());
        if (PyList_GET_SIZE(value.ptr()) < n) raise_error(nm::PinsValueNotDefineError);
        // Values past the last pin are ignored; a pin listed twice ends high if any of its levels is.
        unsigned long bits = 0;
        for (Py_ssize_t k = 0; k < n; ++k) {
            long p = py::cast<long>(py::handle(PyList_GET_ITEM(pin.ptr(), k)));
            long lvl = level_of(PyList_GET_ITEM(value.ptr(), k));
            if (lvl && p >= 0 && p < 64) bits |= 1UL << p;
            else if (lvl) raise_error(nm::InputDataNotInRangeError);
        }
        state = py::int_(bits);
    } else {
        state = py::reinterpret_borrow<py::object>(value);
    }
    py::object mask = mask_of(c, pins);
    co_await c.call(nm::_setAndWriteDO, py::make_tuple(port, mask, state));
    co_return py::int_(0);
}

Op do_write_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::handle value = c[2];
    c.self().attr(nm::_checkDOPort)(port);
    require_value_type(value);
    py::object state;
    if (PyList_Check(value.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        if (n > 16) raise_error(nm::InputDataNotInRangeError);
        unsigned long bits = 0;
        for (Py_ssize_t k = 0; k < n; ++k)
            if (level_of(PyList_GET_ITEM(value.ptr(), k))) bits |= 1UL << k;
        state = py::int_(bits);
    } else {
        state = py::reinterpret_borrow<py::object>(value);
    }
    // The mask covers the whole port: pins a short list leaves out are written low.
    co_await c.call(nm::_setAndWriteDO, py::make_tuple(port, 0xFFFF, state));
    co_return py::int_(0);
}

}  // namespace

const OpRow k_di_reads[2] = {
    {"DI_readPins", "port, pin", di_read_pins},
    {"DI_readPort", "port", di_read_port},
};

const OpRow k_do_data[4] = {
    {"DO_togglePins", "port, pin", do_toggle_pins},
    {"DO_togglePort", "port", do_toggle_port},
    {"DO_writePins", "port, pin, value", do_write_pins},
    {"DO_writePort", "port, value", do_write_port},
};

}  // namespace vz::dio
