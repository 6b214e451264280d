// What the moves, homing and interpolation bodies share: argument types and ranges, the public
// preamble, the first speed of a ramp and keyword arguments for calls through `self`.
#include <cmath>

#include "blocks/wire.h"
#include "foundation/params.h"
#include "foundation/raise.h"
#include "motion/api/moves.h"

namespace vz::motion {

void need_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

void need_number(py::handle v) {
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

void need_not_negative(py::handle v) {
    if (is_negative(v)) raise_error(nm::InputDataNotInRangeError);
}

py::object port_and_axis(const Call& c) {
    // The port is converted first because the check and the returned value both use the converted
    // port; callers take the port from here, not from their raw argument.
    py::object port = device_port(c, c.arg("port"));
    check_port_axis(c, port, c.arg("axis"));
    return port;
}

py::object initial_speed(py::handle acceleration) {
    double a = PyFloat_AsDouble(acceleration.ptr());
    // A result of -1.0 may be a real value or a failed conversion, so the pending Python error
    // decides; a real -1.0 goes on to the range error.
    if (a == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (a < 0 || std::isnan(a)) raise_error(nm::InputDataNotInRangeError);
    // For 100000 the root is about 316.23, times 1.1 gives 347.85, cut to 347.
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(std::trunc(std::sqrt(a) * 1.1)));
}

// The highest axis is 7, as 2 to the power of 7 is 128 and the next power, 256, no longer fits one
// byte.
int axis_number(py::handle axis, const char* name) { return static_cast<int>(int_param_in(axis, name, 0, 7)); }

long bit_of(py::handle value, int bit) {
    PyObject* shifted = PyNumber_Rshift(value.ptr(), py::int_(bit).ptr());
    if (!shifted) throw py::error_already_set();
    PyObject* r = PyNumber_And(shifted, py::int_(1).ptr());
    // Released before the result is tested, so the failure path drops it too.
    Py_DECREF(shifted);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r).cast<long>();
}

Call::CallSelf setup_axis(Call& c, py::handle port, py::handle axis) {
    py::dict dict = record_of(c, axis).attr("motion_dict");
    // The call is returned, not awaited: the caller has to co_await it, as start_multi does.
    return c.call(nm::_Motion_setAxisModeAndDirection,
                  py::make_tuple(port, axis, dict[py::str("Stepper Output")], dict[py::str("Inverse Motion Direction")]));
}

// Each call makes a fresh dict, so a caller may add further keys to it.
py::dict kw(const char* name, py::handle value) {
    py::dict d;
    d[name] = value;
    return d;
}

}  // namespace vz::motion
