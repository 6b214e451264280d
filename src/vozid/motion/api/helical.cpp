// Helical interpolation: a circle on axes 0 and 1 while axes 2 and 3, each when enabled, advance by a
// pitch. The chip computes a helical value from the settings before the move; the configuration waits
// for it and keeps it, and the start writes it back with the settings.
#include <chrono>
#include <cmath>
#include <thread>

#include "blocks/wire.h"
#include "foundation/raise.h"
#include "motion/api/moves.h"
#include "module/gil.h"

namespace vz::motion {
namespace {

// Between two reads of the calculation's busy bit, so the wait does not flood the link.
constexpr double k_calculation_poll = 0.002;

const char* const k_settings[11] = {"finish_point_axis1", "finish_point_axis2", "center_point_axis1",
                                    "center_point_axis2", "enable_axis3",       "pitch_axis3",
                                    "enable_axis4",       "pitch_axis4",        "rotation_number",
                                    "circular_speed",     "circular_direction"};

Op write_helical(Call& c) {
    py::object port = arg(c, "port");
    c.self().attr(nm::_checkMotionPort)(port);
    py::object rec = c.self().attr("helical_interpo");
    for (const char* f : {"finish_point_axis1", "finish_point_axis2", "center_point_axis1", "center_point_axis2",
                          "enable_axis3", "enable_axis4", "pitch_axis3", "pitch_axis4", "rotation_number",
                          "circular_speed", "circular_direction"})
        rec.attr(f) = c.arg(f);
    bool third = py_equal(c.arg("enable_axis3"), py::int_(1));
    bool fourth = py_equal(c.arg("enable_axis4"), py::int_(1));
    py::object speed = arg(c, "circular_speed");
    Status status;
    status.add(co_await setup_axis(c, port, py::int_(0)));
    status.add(co_await setup_axis(c, port, py::int_(1)));
    if (third) status.add(co_await setup_axis(c, port, py::int_(2)));
    if (fourth) status.add(co_await setup_axis(c, port, py::int_(3)));
    long word = 0x0143 | (third ? 0x4 : 0) | (fourth ? 0x8 : 0);
    status.add(co_await c.call(nm::_Motion_setInterpolationMode, py::make_tuple(port, word)));
    status.add(co_await c.call(nm::_Motion_setInitialSpeed, py::make_tuple(port, 0, speed)));
    status.add(co_await c.call(nm::_Motion_setDriveSpeed, py::make_tuple(port, 0, speed)));
    status.add(co_await c.call(nm::_Motion_setHelicalRotationNumber, py::make_tuple(port, c.arg("rotation_number"))));
    status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, 0, c.arg("finish_point_axis1"))));
    status.add(co_await c.call(nm::_Motion_setCircularCenterPoint, py::make_tuple(port, 0, c.arg("center_point_axis1"))));
    status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, 1, c.arg("finish_point_axis2"))));
    status.add(co_await c.call(nm::_Motion_setCircularCenterPoint, py::make_tuple(port, 1, c.arg("center_point_axis2"))));
    if (third) status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, 2, c.arg("pitch_axis3"))));
    if (fourth) status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, 3, c.arg("pitch_axis4"))));
    co_return status.value;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The settings, the calculation command, then the wait for bit 0 of RR0 to clear, polled with short
// pauses until `calculation_timeout` milliseconds have passed (the last read after the limit decides).
// A wait that runs out returns the time-out status and leaves no value for a start to send.
Op cfg_helical(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    for (const char* p : {"center_point_x", "center_point_y", "finish_point_x", "finish_point_y"}) need_number(c.arg(p));
    check_value(c, nm::_checkMotionEnable, c.arg("en_axis3"));
    need_number(c.arg("pitch_axis3"));
    check_value(c, nm::_checkMotionEnable, c.arg("en_axis4"));
    need_number(c.arg("pitch_axis4"));
    need_number(c.arg("rotation_number"));
    py::object speed = arg(c, "speed"), dir = arg(c, "dir"), limit = arg(c, "calculation_timeout");
    need_int(speed);
    check_value(c, nm::_checkMotionDirection, dir);
    need_number(limit);
    need_not_negative(speed);
    double limit_ms = PyFloat_AsDouble(limit.ptr());
    if (limit_ms == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(limit_ms)) raise_error(nm::InputDataNotInRangeError);  // a wait that could never end
    double limit_s = limit_ms / 1000.0;

    py::tuple settings = py::make_tuple(port, arg(c, "finish_point_x"), arg(c, "finish_point_y"),
                                        arg(c, "center_point_x"), arg(c, "center_point_y"), arg(c, "en_axis3"),
                                        arg(c, "pitch_axis3"), arg(c, "en_axis4"), arg(c, "pitch_axis4"),
                                        arg(c, "rotation_number"), speed, dir);
    Status status;
    status.add(co_await c.call(nm::_Motion_writeHelicalInterpolation, settings));
    bool cw = py_equal(dir, py::int_(0));
    status.add(co_await c.call(cw ? nm::_Motion_cwHelicalCalculation : nm::_Motion_ccwHelicalCalculation,
                               py::make_tuple(port)));
    auto t0 = std::chrono::steady_clock::now();
    bool finished = false;
    for (;;) {
        bool out_of_time = seconds_since(t0) >= limit_s;
        py::object rr0 = co_await c.call(nm::_Motion_writeRR0, py::make_tuple(port));
        finished = bit_of(rr0, 0) == 0;
        if (finished || out_of_time) break;
        if (c.isAsync()) {
            co_await c.await_py(global(c, nm::asyncio).attr("sleep")(k_calculation_poll));
        } else {
            Unlocked unlocked;
            std::this_thread::sleep_for(std::chrono::duration<double>(k_calculation_poll));
        }
    }
    py::object rec = c.self().attr("helical_interpo");
    if (finished) {
        rec.attr("calculation_result") = co_await c.call(nm::_Motion_getHelicalCalculation, py::make_tuple(port));
    } else {
        rec.attr("calculation_result") = py::none();
        status.add(global(c, nm::ReceivePacketTimeoutError)().attr("code"));
    }
    co_return status.value;
}

}  // namespace

// The settings of the record again, the value the chip computed for them, and the move in the stored
// direction. A configuration whose calculation did not finish left no value: the start refuses.
Op start_helical(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    py::object rec = c.self().attr("helical_interpo");
    py::object value = rec.attr("calculation_result");
    if (value.is_none()) raise_error(nm::ReceivePacketTimeoutError);
    py::list settings;
    settings.append(port);
    for (const char* f : k_settings) settings.append(rec.attr(f));
    Status status;
    status.add(co_await c.call(nm::_Motion_writeHelicalInterpolation, py::tuple(settings)));
    status.add(co_await c.call(nm::_Motion_setHelicalCalculation, py::make_tuple(port, value)));
    bool cw = py_equal(rec.attr("circular_direction"), py::int_(0));
    status.add(co_await c.call(cw ? nm::_Motion_cwHelicalInterpolation : nm::_Motion_ccwHelicalInterpolation,
                               py::make_tuple(port)));
    co_return status.value;
}

const Row k_cfg_helical[1] = {
    {"Motion_cfgHelicalInterpo",
     "port, center_point_x, center_point_y, finish_point_x, finish_point_y, en_axis3, pitch_axis3, en_axis4, "
     "pitch_axis4, rotation_number, speed, dir, calculation_timeout",
     cfg_helical}};
const Row k_helical_writer[1] = {
    {"_Motion_writeHelicalInterpolation",
     "port, finish_point_axis1, finish_point_axis2, center_point_axis1, center_point_axis2, enable_axis3, "
     "pitch_axis3, enable_axis4, pitch_axis4, rotation_number, circular_speed, circular_direction",
     write_helical}};

}  // namespace vz::motion
