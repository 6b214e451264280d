// The argument tests shared by the checks classes of the analog output and temperature blocks.
#include "blocks/arg_checks.h"

#include "foundation/raise.h"

namespace vz {
namespace {

const Name k_type_error{"InputTypeNotCorrectError", Name::error};

}  // namespace

void require_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(k_type_error);
}

void require_number(py::handle v) {
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) raise_error(k_type_error);
}

void require_list(py::handle v) {
    if (!PyList_Check(v.ptr())) raise_error(k_type_error);
}

// A value too big for a long sets overflow without raising, so 2**80 is simply out of range. A
// result of -1 may be a real value, hence the look at PyErr_Occurred.
bool int_between(py::handle v, long lo, long hi) {
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && x >= lo && x <= hi;
}

// The type is tested first, so with limits 0 to 7 a 1.5 gives the type error and an 8 gives
// `error`.
py::object accept_int_in(py::handle v, long lo, long hi, const Name& error) {
    require_int(v);
    if (!int_between(v, lo, hi)) raise_error(error);
    return py::bool_(true);
}

void require_key(py::handle map, py::handle key, const Name& error) {
    int r = PySequence_Contains(map.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) raise_error(error);
}

// -1.0 is both a valid result and the failure mark. An int too large for a double raises the
// host's OverflowError.
double number_of(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

}  // namespace vz
