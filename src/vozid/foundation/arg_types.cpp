// Type checks for script-given arguments, worded as Python words its own.
#include "foundation/arg_types.h"

namespace vz {
namespace {

// Sets the Python error, then throws the C++ exception that carries it. A str given for an integer
// `n` reads: 'n' must be an integer, not str.
[[noreturn]] void wrong_type(py::handle v, const char* name, const char* wanted) {
    PyErr_Format(PyExc_TypeError, "'%s' must be %s, not %.100s", name, wanted, Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

// A real number as float() takes one, text excepted (float("3") parses, a time must not).
bool is_real(PyObject* o) {
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    // Tested before the number slots, so that a str subclass with its own __float__ is still
    // refused.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    auto* n = Py_TYPE(o)->tp_as_number;
    return n && (n->nb_float || n->nb_index);
}

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a valid value and the error mark, so only the pending Python error tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

}  // namespace

long long int_arg(py::handle v, const char* name) {
    if (!PyIndex_Check(v.ptr())) wrong_type(v, name, "an integer");
    int overflow = 0;
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    long long r = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    // On overflow the call returns -1 without setting a Python error, so the check below would let
    // it pass as a real -1.
    if (overflow) {
        PyErr_Format(PyExc_OverflowError, "'%s' is out of range", name);
        throw py::error_already_set();
    }
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

double seconds_arg(py::handle v, const char* name) {
    if (!is_real(v.ptr())) wrong_type(v, name, "a number of seconds");
    return as_double(v);
}

double seconds_or_none_arg(py::handle v, const char* name) {
    if (v.is_none()) return -1.0;
    if (!is_real(v.ptr())) wrong_type(v, name, "a number of seconds or None");
    return as_double(v);
}

std::string str_arg(py::handle v, const char* name) {
    if (!PyUnicode_Check(v.ptr())) wrong_type(v, name, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) throw py::error_already_set();
    // Copied with its length, so embedded null characters survive and the result does not depend
    // on the Python object's buffer.
    return std::string(s, static_cast<size_t>(n));
}

}  // namespace vz
