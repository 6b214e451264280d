// The checks class of the digital I/O block (pin maps, port and pin checks, pin-argument conversions),
// the relay index check and the module constructors.
#include "blocks/dio/checks.h"

#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"

namespace vz::dio {
namespace {

// The port's entry in the side's map; the port error when the map lacks it.
py::object port_pins(Args& a, const Side& s, py::handle port) {
    py::object map = a.self().attr(s.map);
    int r = PySequence_Contains(map.ptr(), port.ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) raise_error(s.port_error);
    return map[port];
}

void require_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

py::object check_port(Args& a, const Side& s) {
    require_int(a[1]);
    port_pins(a, s, a[1]);
    return py::bool_(true);
}

py::object check_port_and_pin(Args& a, const Side& s) {
    require_int(a[1]);
    if (!PyLong_Check(a[2].ptr()) && !PyList_Check(a[2].ptr())) raise_error(nm::InputTypeNotCorrectError);
    py::object offered = port_pins(a, s, a[1]);
    // A collection of pin numbers is expected here; an int fails as the host's set() does.
    py::object given = py::reinterpret_steal<py::object>(PySet_New(a[2].ptr()));
    if (!given) throw py::error_already_set();
    py::object allowed = py::reinterpret_steal<py::object>(PySet_New(offered.ptr()));
    if (!allowed) throw py::error_already_set();
    for (py::handle p : given) {
        int r = PySet_Contains(allowed.ptr(), p.ptr());
        if (r < 0) throw py::error_already_set();
        if (!r) raise_error(nm::PinsNotExistError);
    }
    return py::bool_(true);
}

}  // namespace

py::object empty_init(Args&) { return py::none(); }

py::object module_init(Args& a) {
    Self self = a.self();
    self.attr("di_dict") = a[1];
    self.attr("do_dict") = a[2];
    self.attr("dio_num_pins_per_port") = a[3];
    return py::none();
}

py::object do_get_pin_map(Args& a) { return a.self().attr("do_dict"); }
py::object di_get_pin_map(Args& a) { return a.self().attr("di_dict"); }
py::object check_di_port(Args& a) { return check_port(a, k_di); }
py::object check_do_port(Args& a) { return check_port(a, k_do); }
py::object check_di_port_and_pin(Args& a) { return check_port_and_pin(a, k_di); }
py::object check_do_port_and_pin(Args& a) { return check_port_and_pin(a, k_do); }

// A plain int is the mask already; anything else is taken as a collection of pin numbers.
py::object get_pin_index_in_int(Args& a) {
    py::handle pin = a[1];
    if (PyLong_CheckExact(pin.ptr())) return py::reinterpret_borrow<py::object>(pin);
    py::object acc = py::int_(0);
    py::object one = py::int_(1);
    for (py::handle e : py::iter(pin)) {
        py::object bit = py::reinterpret_steal<py::object>(PyNumber_Lshift(one.ptr(), e.ptr()));
        if (!bit) throw py::error_already_set();
        acc = py::reinterpret_steal<py::object>(PyNumber_Or(acc.ptr(), bit.ptr()));
        if (!acc) throw py::error_already_set();
    }
    return acc;
}

// A plain list is returned itself; anything else is taken as a mask and split into its set bits.
py::object get_pin_index_in_list(Args& a) {
    py::handle pin = a[1];
    if (PyList_CheckExact(pin.ptr())) return py::reinterpret_borrow<py::object>(pin);
    py::object zero = py::int_(0), one = py::int_(1);
    // A negative mask has endless set bits; it names no pins.
    if (truth(PyObject_RichCompare(pin.ptr(), zero.ptr(), Py_LT))) raise_error(nm::InputDataNotInRangeError);
    py::list out;
    py::object v = py::reinterpret_borrow<py::object>(pin);
    for (long i = 0; truth(PyObject_RichCompare(v.ptr(), zero.ptr(), Py_NE)); ++i) {
        if (truth(PyNumber_And(v.ptr(), one.ptr()))) out.append(py::int_(i));
        v = py::reinterpret_steal<py::object>(PyNumber_Rshift(v.ptr(), one.ptr()));
        if (!v) throw py::error_already_set();
    }
    return out;
}

py::object check_relay_index(Args& a) {
    require_int(a[1]);
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(a[1].ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < -1 || v > 5) raise_error(nm::RelayCounterIndexError);
    return py::bool_(true);
}

}  // namespace vz::dio
