// Linear and circular interpolation: configuring the chip for a move of several axes of one port (the
// record of the move kept on the object) and starting it.
#include <algorithm>
#include <vector>

#include "blocks/wire.h"
#include "foundation/raise.h"
#include "motion/api/moves.h"

namespace vz::motion {
namespace {

// Configures and starts linear and circular moves. A configuration checks its arguments, stores
// the move in a record on the object, and only then sends the axis setup, the mode word, the
// speeds and the points, gathering the status of each command. A start sends a single command,
// chosen from what the last configuration left in the record: the number of axes for a line, the
// direction for an arc. The record does not hold the port, so the start takes it from its own
// argument. The tables at the end bind the public names and signatures to these functions.
void need_ramp(py::handle speed, py::handle accel, py::handle decel) {
    // The types of all three values are checked before the sign of any, so a wrong type is
    // reported ahead of a negative value.
    for (py::handle v : {speed, accel, decel}) need_int(v);
    for (py::handle v : {speed, accel, decel}) need_not_negative(v);
}

// What sets the two, three and four axis operations apart; each table row points to one of these,
// and cfg_linear reads it.
struct Linear {
    int axes;
    long mode_bit;  // the further bit of the interpolation mode word, 0 for none
};
const Linear k_linear2{2, 1L << 6}, k_linear3{3, 1L << 7}, k_linear4{4, 0};
// Prefixes of the record's attributes in sorted order: the first pair is stored as main_axis and
// main_dest.
const char* const k_pair_names[4] = {"main", "second", "third", "fourth"};

// The axes and destinations are paired and sorted: the lowest axis is the main axis, which takes the
// speed and the ramp; every axis takes its destination as its finish point.
Op cfg_linear(Call& c) {
    const Linear& r = c.row<Linear>();
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    std::vector<std::pair<py::object, py::object>> pairs;
    // The argument names are built from the number, axis1 and dest_posi1 onwards, and must match
    // the signatures in k_cfg_linear.
    for (int k = 1; k <= r.axes; ++k) {
        std::string n = std::to_string(k);
        py::object axis = arg(c, ("axis" + n).c_str()), dest = arg(c, ("dest_posi" + n).c_str());
        c.self().attr(nm::_checkMotionAxis)(axis);
        axis_number(axis, ("axis" + n).c_str());
        need_int(dest);
        pairs.emplace_back(axis, dest);
    }
    py::object speed = arg(c, "speed"), accel = arg(c, "accel"), decel = arg(c, "decel");
    need_ramp(speed, accel, decel);
    // The values are Python objects, so they are compared by Python's rules. With axis1=2,
    // dest_posi1=500, axis2=0, dest_posi2=300 the order becomes (0, 300), (2, 500), and axis 0 is
    // the main axis. The destination decides only between equal axes.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (!py_equal(a.first, b.first)) return py_compare(a.first, b.first, Py_LT);
        return py_compare(a.second, b.second, Py_LT);
    });
    py::object rec = c.self().attr("linear_interpo");
    // Only the pairs in use are written. After a four axis move, a two axis configuration leaves
    // the old third and fourth entries in place, so mode tells how many count.
    for (int k = 0; k < r.axes; ++k) {
        rec.attr((std::string(k_pair_names[k]) + "_axis").c_str()) = pairs[k].first;
        rec.attr((std::string(k_pair_names[k]) + "_dest").c_str()) = pairs[k].second;
    }
    rec.attr("speed") = speed;
    rec.attr("acceleration") = accel;
    rec.attr("deceleration") = decel;
    // start_linear picks its command by this number.
    rec.attr("mode") = py::int_(r.axes);
    Status status;
    for (auto& p : pairs) status.add(co_await setup_axis(c, port, p.first));
    // One bit per axis, then the bit for the number of axes. Axes 0 and 2 give 1 + 4 = 5, and with
    // bit 6 the word is 69; four axes 0 to 3 give 15 with no further bit.
    long word = 0;
    for (auto& p : pairs) word |= 1L << axis_number(p.first, "axis");
    word |= r.mode_bit;
    status.add(co_await c.call(nm::_Motion_setInterpolationMode, py::make_tuple(port, word)));
    py::object main = pairs[0].first;
    // The first speed is derived from the acceleration here, while an arc starts at its full drive
    // speed.
    status.add(co_await c.call(nm::_Motion_setInitialSpeed, py::make_tuple(port, main, initial_speed(accel))));
    status.add(co_await c.call(nm::_Motion_setDriveSpeed, py::make_tuple(port, main, speed)));
    status.add(co_await c.call(nm::_Motion_setAcceleration, py::make_tuple(port, main, accel)));
    status.add(co_await c.call(nm::_Motion_setDeceleration, py::make_tuple(port, main, decel)));
    for (auto& p : pairs)
        status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, p.first, p.second)));
    status.add(co_await c.call(nm::_Motion_enableDeceleration, py::make_tuple(port)));
    co_return status.value;
}

// The start command for the number of axes the last configuration stored.
Op start_linear(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    py::object mode = c.self().attr("linear_interpo").attr("mode");
    // Each accepted mode sets the command, and any other value raises an error, so the pointer is
    // not null when it is used below.
    const Name* command = nullptr;
    if (py_equal(mode, py::int_(2)))
        command = &nm::_Motion_twoAxisLinearInterpolation;
    else if (py_equal(mode, py::int_(3)))
        command = &nm::_Motion_threeAxisLinearInterpolation;
    else if (py_equal(mode, py::int_(4)))
        command = &nm::_Motion_fourAxisLinearInterpolation;
    else
        raise_error(nm::MotionOperationModeError);
    co_return co_await c.call(*command, py::make_tuple(port));
}

// An arc of two axes: the lower axis is the main axis and takes the speed (its first speed too) and the
// ramp; each axis takes its centre and finish point. Bit 4 of the mode word says x is the higher axis.
Op cfg_circular(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    py::object x = arg(c, "x_axis"), y = arg(c, "y_axis");
    c.self().attr(nm::_checkMotionAxis)(x);
    c.self().attr(nm::_checkMotionAxis)(y);
    // The plain numbers serve for comparing the axes and for the shifts in the mode word; the
    // commands still receive the Python values.
    const int xi = axis_number(x, "x_axis"), yi = axis_number(y, "y_axis");
    py::object cx = arg(c, "center_point_x"), cy = arg(c, "center_point_y");
    py::object fx = arg(c, "finish_point_x"), fy = arg(c, "finish_point_y");
    for (py::handle v : {cx, cy, fx, fy}) need_number(v);
    py::object dir = arg(c, "dir");
    check_value(c, nm::_checkMotionDirection, dir);
    py::object speed = arg(c, "speed"), accel = arg(c, "accel"), decel = arg(c, "decel");
    need_ramp(speed, accel, decel);
    // Only the speed and ramp follow the main axis. The centre and finish points stay with the x
    // or y axis they were given for, whichever of the two is lower.
    py::object main = yi < xi ? y : x;
    // The record is written before the first command, so it already describes this move if a
    // command throws.
    py::object rec = c.self().attr("circular_interpo");
    rec.attr("main_axis") = main;
    rec.attr("center_point_x") = cx;
    rec.attr("center_point_y") = cy;
    rec.attr("finish_point_x") = fx;
    rec.attr("finish_point_y") = fy;
    rec.attr("direction") = dir;
    rec.attr("speed") = speed;
    rec.attr("acceleration") = accel;
    rec.attr("deceleration") = decel;
    Status status;
    status.add(co_await setup_axis(c, port, x));
    status.add(co_await setup_axis(c, port, y));
    // With x on axis 2 and y on axis 1 the word is 4 + 2 + 64 + 16 = 86; with x on 0 and y on 1 it
    // is 1 + 2 + 64 = 67.
    long word = (1L << xi) | (1L << yi) | (1L << 6) | (xi > yi ? 1L << 4 : 0);
    status.add(co_await c.call(nm::_Motion_setInterpolationMode, py::make_tuple(port, word)));
    status.add(co_await c.call(nm::_Motion_setInitialSpeed, py::make_tuple(port, main, speed)));
    status.add(co_await c.call(nm::_Motion_setDriveSpeed, py::make_tuple(port, main, speed)));
    status.add(co_await c.call(nm::_Motion_setAcceleration, py::make_tuple(port, main, accel)));
    status.add(co_await c.call(nm::_Motion_setDeceleration, py::make_tuple(port, main, decel)));
    status.add(co_await c.call(nm::_Motion_setCircularCenterPoint, py::make_tuple(port, x, cx)));
    status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, x, fx)));
    status.add(co_await c.call(nm::_Motion_setCircularCenterPoint, py::make_tuple(port, y, cy)));
    status.add(co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, y, fy)));
    co_return status.value;
}

Op start_circular(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    // Direction 0 selects the clockwise command, any other stored value the counterclockwise one.
    bool cw = py_equal(c.self().attr("circular_interpo").attr("direction"), py::int_(0));
    co_return co_await c.call(cw ? nm::_Motion_cwCircularInterpolation : nm::_Motion_ccwCircularInterpolation,
                              py::make_tuple(port));
}

}  // namespace

// Declared outside the unnamed namespace, since it must refer to the function defined in the other
// source file; the start table below needs it.
Op start_helical(Call& c);  // helical.cpp

const Row k_cfg_circular[1] = {
    {"Motion_cfgCircularInterpo",
     "port, x_axis, y_axis, center_point_x, center_point_y, finish_point_x, finish_point_y, dir, speed=10000, "
     "accel=100000, decel=100000",
     cfg_circular}};
// The three rows share one function and differ in signature and in the Linear entry they point to.
// The four axis form has no default speed, so the caller must give one.
const Row k_cfg_linear[3] = {
    {"Motion_cfg2AxisLinearInterpo", "port, axis1, dest_posi1, axis2, dest_posi2, speed=10000, accel=100000, decel=100000",
     cfg_linear, &k_linear2},
    {"Motion_cfg3AxisLinearInterpo",
     "port, axis1, dest_posi1, axis2, dest_posi2, axis3, dest_posi3, speed=10000, accel=100000, decel=100000",
     cfg_linear, &k_linear3},
    {"Motion_cfg4AxisLinearInterpo",
     "port, axis1, dest_posi1, axis2, dest_posi2, axis3, dest_posi3, axis4, dest_posi4, speed, accel=100000, "
     "decel=100000",
     cfg_linear, &k_linear4},
};
const Row k_start_interpo[3] = {
    {"Motion_startCircularInterpo", "port", start_circular},
    {"Motion_startHelicalInterpo", "port", start_helical},
    {"Motion_startLinearInterpo", "port", start_linear},
};

}  // namespace vz::motion
