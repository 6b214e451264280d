// Opening and closing a motion port, and switching the servo of an axis on and off.
#include "blocks/wire.h"
#include "motion/api/ops.h"

namespace vz::motion {
namespace {

// PIO signal 1 of the four axes together (axis mask 0x0F) in the one mode the motion API uses.
Op motion_open(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    co_return co_await c.call(nm::_Motion_setPIOSignal1, py::make_tuple(port, 15, 5));
}

// Closing checks the port and leaves the device as it is.
Op motion_close(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    co_return py::int_(0);
}

template <int On>
Op servo_switch(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    co_return co_await c.call(nm::_Motion_enableServoOn,
                              py::make_tuple(port, py::reinterpret_borrow<py::object>(c.arg("axis")), On));
}

py::list motion_request(py::handle port, py::handle code, py::handle axis, long d0, long d1, long d2, long d3) {
    py::list out;
    for (py::handle h : {port, code, axis}) out.append(h);
    for (long d : {d0, d1, d2, d3}) out.append(py::int_(d & 0xFF));
    return out;
}

// The servo-on signal is general-purpose output 0 of the axis; its level follows the recorded servo-on
// polarity. The logical position is then read and written back unchanged, on the device port as given.
Op servo_on(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object axis = py::reinterpret_borrow<py::object>(c.arg("axis"));
    py::handle on = c.arg("en_servo_on");
    check_port_axis(c, port, axis);
    check_value(c, nm::_checkMotionEnable, on);
    py::object record = record_of(c, axis);
    bool active_low = py_equal(record.attr("motion_dict")[py::str("Servo On Polarity")], py::int_(0));
    PyObject* x = PyNumber_Xor(py::int_(active_low ? 1 : 0).ptr(), on.ptr());
    if (!x) throw py::error_already_set();
    py::object level = write_bit(py::int_(0), 0, py::reinterpret_steal<py::object>(x));

    Status status;
    status.add(co_await c.call(nm::_Motion_setGPIOValue, py::make_tuple(port, axis, 1, level)));
    py::object code = global(c, nm::MOTION);
    py::object axis_b = axis_byte(axis);
    py::object reply = co_await echo(c, code, motion_request(port, global(c, nm::MOTION_30_LP), axis_b, 0, 0, 0, 0));
    long position = reply_i32(reply, 3);
    reply = co_await echo(c, code,
                          motion_request(port, global(c, nm::MOTION_09_LP), axis_b, position >> 24, position >> 16,
                                         position >> 8, position));
    status.add(reply_status(reply, 6));
    co_return status.value;
}

}  // namespace

const Row k_port_rows[2] = {
    {"Motion_close", "port", motion_close},
    {"Motion_open", "port", motion_open},
};

const Row k_servo_rows[3] = {
    {"Motion_enableServoOn", "port, axis", servo_switch<1>},
    {"Motion_enableServoOff", "port, axis", servo_switch<0>},
    {"_Motion_enableServoOn", "port, axis, en_servo_on", servo_on},
};

}  // namespace vz::motion
