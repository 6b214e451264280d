// Reading script-given integers and numbers with the host's conversion rules.
#include "foundation/params.h"

#include <climits>

namespace vz {
namespace {

// Converts Python arguments into C++ integers, doubles and strings, with type errors that name the
// parameter. The readers share this function for a wrong type; it drops any pending Python error
// first, so the caller sees only the new message. `int_param_in` builds on `int_param` and adds
// the range check.
[[noreturn]] void wrong_type(py::handle value, const char* name, const char* what) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%s' must be %s, not %.100s", name, what, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

long long int_param(py::handle value, const char* name) {
    PyObject* idx = PyNumber_Index(value.ptr());
    if (!idx) {
        // Only a TypeError is reworded; any other error raised by `__index__` passes through
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        wrong_type(value, name, "an integer");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    // -1 is also a valid result, so the error state decides.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

long long int_param_in(py::handle value, const char* name, long long lo, long long hi) {
    const long long v = int_param(value, name);
    if (v < lo || v > hi) {
        // `v` may have been clamped, so the message reads the value again: 2**70 is reported in
        // full.
        py::object exact = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!exact) throw py::error_already_set();
        PyErr_Format(PyExc_ValueError, "'%s' must be from %lld to %lld, not %S", name, lo, hi, exact.ptr());
        throw py::error_already_set();
    }
    return v;
}

double number_param(py::handle value, const char* name) {
    // The slot test refuses numeric text such as "1.5", since str has neither slot.
    if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
        (Py_TYPE(value.ptr())->tp_as_number && (Py_TYPE(value.ptr())->tp_as_number->nb_float ||
                                                 Py_TYPE(value.ptr())->tp_as_number->nb_index))) {
        double d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    wrong_type(value, name, "a number");
}

std::string str_param(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!s) throw py::error_already_set();
    // The explicit length keeps embedded null characters.
    return std::string(s, static_cast<size_t>(n));
}

}  // namespace vz
