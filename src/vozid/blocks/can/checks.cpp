// The checks class of the CAN block: the port map, its lookups and the argument checks.
#include "blocks/can/checks.h"

#include "blocks/can/names.h"
#include "foundation/raise.h"

namespace vz::can {
namespace {

void require_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

// An integer among 0..last (True and False count as 1 and 0), else the check's error.
py::object check_choice(py::handle v, long last, const char* error) {
    // The type test must come first: the conversion below could otherwise raise a host error in
    // place of the library's.
    require_int(v);
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    // `last` is itself allowed: with 3, the values 0 to 3 pass and 4 is refused. An int too big
    // for a long lands here as well, through overflow.
    if (overflow || x < 0 || x > last) raise_error(error);
    return py::bool_(true);
}

}  // namespace

// Builds a new list on each call, so a caller may change it without touching can_dict. The list
// arrives as a new reference, which reinterpret_steal takes over.
py::object get_port(Args& a) {
    PyObject* keys = PySequence_List(a.self().attr("can_dict").ptr());
    if (!keys) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(keys);
}

// Collects the first element of each cell under the given key. The set merges duplicates, so two
// cells that start with the same port give one entry, and the order of the result is not fixed.
// The key is not checked here: an unknown one fails in the lookup with the host's error.
py::object get_pin_map_port(Args& a) {
    py::set ports;
    for (py::handle cell : a.self().attr("can_dict")[a[1]])
        ports.add(py::reinterpret_borrow<py::object>(cell)[py::int_(0)]);
    PyObject* l = PySequence_List(ports.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(l);
}

py::object check_port(Args& a) {
    require_int(a[1]);
    py::object map = a.self().attr("can_dict");
    // A negative result means that the lookup itself failed, and that error is passed on instead
    // of being reported as an unknown port.
    int r = PySequence_Contains(map.ptr(), a[1].ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) raise_error(nm::CANPortNotAvaliableError);
    return py::bool_(true);
}

py::object check_speed(Args& a) { return check_choice(a[1], 3, nm::CANSpeedNotVaildError); }
py::object check_tx_index(Args& a) { return check_choice(a[1], 2, nm::CANTXNotVaildError); }
py::object check_tx_priority(Args& a) { return check_choice(a[1], 3, nm::CANTXPriorityNotVaildError); }

// Whatever has a length is accepted, and an empty one passes the length test; eight items is the
// most a classic CAN frame carries. The length is tested before the items, so nine bad items give
// the length error.
py::object check_data(Args& a) {
    Py_ssize_t n = PyObject_Length(a[1].ptr());
    if (n < 0) throw py::error_already_set();
    if (n > 8) raise_error(nm::CANDataLengthNotVaildError);
    a.global(nm::checkEachItemInRange)(a[1], 0, 255, "The specified CAN data elements not in range");
    return py::bool_(true);
}

}  // namespace vz::can
