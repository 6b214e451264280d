// Single-bit operations on the host's integers and the slot-number shift of the slot product.
#include "foundation/conversions.h"

namespace vz::conv {
namespace {

// Python's own operators, so any integer-like argument (and its error texts) behaves as in a script.
py::object shifted_one(py::handle index) {
    return py::reinterpret_steal<py::object>(PyNumber_Lshift(py::int_(1).ptr(), index.ptr()));
}

py::object clear_bit(py::handle number, py::handle index) {
    py::object mask = shifted_one(index);
    if (!mask) throw py::error_already_set();
    py::object inverted = checked(PyNumber_Invert(mask.ptr()));
    return checked(PyNumber_And(number.ptr(), inverted.ptr()));
}

py::object fill_bit(py::handle number, py::handle index) {
    py::object mask = shifted_one(index);
    if (!mask) throw py::error_already_set();
    return checked(PyNumber_Or(number.ptr(), mask.ptr()));
}

}  // namespace

py::object clearBit(Args& a) { return clear_bit(a[0], a[1]); }

py::object readBit(Args& a) {
    py::object shifted = checked(PyNumber_Rshift(a[0].ptr(), a[1].ptr()));
    return checked(PyNumber_And(shifted.ptr(), py::int_(1).ptr()));
}

py::object fillBit(Args& a) { return fill_bit(a[0], a[1]); }

py::object writeBit(Args& a) {
    int set = PyObject_RichCompareBool(a[2].ptr(), py::int_(1).ptr(), Py_EQ);
    if (set < 0) throw py::error_already_set();
    return set ? fill_bit(a[0], a[1]) : clear_bit(a[0], a[1]);
}

py::object changeToTizoPort(Args& a) { return checked(PyNumber_Subtract(a[0].ptr(), py::int_(1).ptr())); }

}  // namespace vz::conv
