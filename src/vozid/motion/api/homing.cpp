// The reference search of one axis: its four home search settings, the configuration that writes them
// with the search's speed and ramp, and the start.
#include <algorithm>
#include <cmath>

#include "blocks/wire.h"
#include "foundation/raise.h"
#include "motion/api/moves.h"

namespace vz::motion {
namespace {

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Home search mode 1: which reference (home, index or limit), the directions, the slow final approach
// and the offset move; then the instant stop at a limit.
Op set_auto_home1(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis"), type = arg(c, "search_type");
    py::object initial = arg(c, "initial_search_direction"), final_dir = arg(c, "final_approach_direction");
    py::object percent = arg(c, "approach_velocity_percent"), offset = arg(c, "offset_position");
    check_port_axis(c, port, axis);
    py::object record = record_of(c, axis);
    store(record, "Offset Position", offset);
    store(record, "Approach Velocity Percent", percent);
    store(record, "Initial Search Direction", initial);
    store(record, "Final Approach Direction", final_dir);
    int dir = truthy(initial), approach = truthy(percent), has_offset = truthy(offset);
    int final_bit = py_equal(final_dir, py::int_(1)) ? 1 : 0;
    // bits 0..6 per search type; bit 15 is the offset move
    int bits[7];
    if (py_equal(type, py::int_(0))) {
        int b[7] = {1, dir, 1, 0, approach, final_bit, 0};
        std::copy(b, b + 7, bits);
    } else if (py_equal(type, py::int_(1))) {
        int b[7] = {0, 0, 1, dir, 0, 0, 0};
        std::copy(b, b + 7, bits);
    } else {
        int b[7] = {1, dir, 0, 1, approach, dir, 1};
        std::copy(b, b + 7, bits);
    }
    long word = long(has_offset) << 15;
    for (int i = 0; i < 7; ++i) word |= long(bits[i]) << i;
    Status status;
    status.add(co_await c.call(nm::_Motion_setAutoHomeSearchMode1, py::make_tuple(port, axis, word)));
    status.add(co_await c.call(nm::_Motion_setInstantLimitStop, py::make_tuple(port, axis, 1)));
    co_return status.value;
}

// Home search mode 2: bits 1 and 2 reset both position counters once the reference is found.
Op set_auto_home2(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis"), reset = arg(c, "reset_position_enable");
    check_port_axis(c, port, axis);
    store(record_of(c, axis), "Enable Reset Position", reset);
    long word = py_equal(reset, py::int_(1)) ? 6 : 0;
    co_return co_await c.call(nm::_Motion_setAutoHomeSearchMode2, py::make_tuple(port, axis, word));
}

// The speed of the final approach: the percentage of the search velocity, to the nearest step and never
// below one step per second.
Op write_home_speed(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis");
    py::object percent = arg(c, "approach_velocity_percent"), velocity = arg(c, "search_velocity");
    check_port_axis(c, port, axis);
    store(record_of(c, axis), "Approach Velocity Percent", percent);
    double p = PyFloat_AsDouble(percent.ptr());
    if (p == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double v = PyFloat_AsDouble(velocity.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double speed = std::round(p / 100.0 * v);
    if (!(speed >= 1)) speed = 1;
    co_return co_await c.call(nm::_Motion_setHomeSearchSpeed,
                              py::make_tuple(port, axis, py::reinterpret_steal<py::object>(PyLong_FromDouble(speed))));
}

// The offset move after the reference, away from it: against the initial search direction.
Op write_offset_position(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis");
    py::object offset = arg(c, "offset_position"), initial = arg(c, "initial_search_direction");
    check_port_axis(c, port, axis);
    py::object record = record_of(c, axis);
    store(record, "Offset Position", offset);
    store(record, "Initial Search Direction", initial);
    if (py_equal(initial, py::int_(0))) {
        PyObject* r = PyNumber_Negative(offset.ptr());
        if (!r) throw py::error_already_set();
        offset = py::reinterpret_steal<py::object>(r);
    }
    co_return co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, axis, offset));
}

// The search's speed and ramp are written as a move's, the ramp stored first so that the first speed
// follows it; then the four home search settings.
Op cfg_find_ref(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), type = arg(c, "search_type"), dir = arg(c, "search_dir");
    py::object velo = arg(c, "search_velo"), accel = arg(c, "search_accle"), percent = arg(c, "approach_velo_percent");
    py::object reset = arg(c, "en_reset_posi"), offset = arg(c, "offset_posi");
    check_value(c, nm::_checkMotionSearchType, type);
    check_value(c, nm::_checkMotionSearchDirection, dir);
    need_int(velo);
    need_int(accel);
    need_number(percent);
    check_value(c, nm::_checkMotionEnable, reset);
    need_int(offset);
    for (py::handle v : {velo, accel, percent}) need_not_negative(v);
    py::object record = record_of(c, axis);
    record.attr("search_type") = type;
    record.attr("search_velocity") = velo;
    record.attr("search_accerleration") = accel;
    record.attr("acceleration") = accel;
    record.attr("deceleration") = accel;
    py::tuple pa = py::make_tuple(port, axis);
    Status status;
    status.add(co_await setup_axis(c, port, axis));
    status.add(co_await c.call(nm::_Motion_writeTargetPosition, pa,
                               kw("target_position", record.attr("target_position"))));
    status.add(co_await c.call(nm::_Motion_writeVelocity, pa, kw("velocity", velo)));
    py::dict ramp = kw("acceleration", accel);
    ramp["deceleration"] = accel;
    status.add(co_await c.call(nm::_Motion_writeAcceleration, pa, ramp));
    py::dict home1 = kw("search_type", type);
    home1["initial_search_direction"] = dir;
    home1["final_approach_direction"] = dir;
    home1["approach_velocity_percent"] = percent;
    home1["offset_position"] = offset;
    status.add(co_await c.call(nm::_Motion_setAutoHome1, pa, home1));
    status.add(co_await c.call(nm::_Motion_setAutoHome2, pa, kw("reset_position_enable", reset)));
    py::dict speed = kw("approach_velocity_percent", percent);
    speed["search_velocity"] = velo;
    status.add(co_await c.call(nm::_Motion_writeHomeSpeed, pa, speed));
    py::dict off = kw("offset_position", offset);
    off["initial_search_direction"] = dir;
    status.add(co_await c.call(nm::_Motion_writeOffsetPosition, pa, off));
    co_return status.value;
}

Op find_ref(Call& c) {
    py::object port = port_and_axis(c);
    co_return co_await c.call(nm::_Motion_autoHomeSearch, py::make_tuple(port, arg(c, "axis")));
}

}  // namespace

const Row k_cfg_find_ref[1] = {
    {"Motion_cfgFindRef",
     "port, axis, search_type, search_dir, search_velo=10000, search_accle=100000, approach_velo_percent=20, "
     "en_reset_posi=0, offset_posi=0",
     cfg_find_ref}};
const Row k_find_ref[1] = {{"Motion_findRef", "port, axis", find_ref}};
const Row k_auto_home[2] = {
    {"_Motion_setAutoHome1",
     "port, axis, search_type, initial_search_direction, final_approach_direction, approach_velocity_percent, "
     "offset_position",
     set_auto_home1},
    {"_Motion_setAutoHome2", "port, axis, reset_position_enable", set_auto_home2},
};
const Row k_home_writers[2] = {
    {"_Motion_writeHomeSpeed", "port, axis, approach_velocity_percent, search_velocity", write_home_speed},
    {"_Motion_writeOffsetPosition", "port, axis, offset_position, initial_search_direction", write_offset_position},
};

}  // namespace vz::motion
