// Single-axis moves: configuring, starting one axis or several together, stopping, and overriding the
// target, the ramp or the speed of a running move.
#include <exception>
#include <vector>

#include "blocks/wire.h"
#include "motion/api/moves.h"
#include "module/gil.h"

namespace vz::motion {
namespace {

Op motion_stop(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), mode = arg(c, "mode");
    check_value(c, nm::_checkMotionStopMode, mode);
    record_of(c, axis).attr("stop_decl") = mode;
    const Name& command = py_equal(mode, py::int_(0)) ? nm::_Motion_decelerateStop : nm::_Motion_instantStop;
    co_return co_await c.call(command, py::make_tuple(port, axis));
}

// The ramp of the call is stored before the speed is written, so the first speed follows it.
Op cfg_axis_move(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), mode = arg(c, "mode");
    py::object target = arg(c, "target_posi"), velo = arg(c, "velo"), accel = arg(c, "accel"), decel = arg(c, "decel");
    check_value(c, nm::_checkMotionOperationMode, mode);
    for (py::handle v : {target, velo, accel, decel}) need_int(v);
    need_not_negative(accel);
    need_not_negative(decel);
    py::object record = record_of(c, axis);
    record.attr("operation_mode") = mode;
    record.attr("acceleration") = accel;
    record.attr("deceleration") = decel;
    Status status;
    py::tuple pa = py::make_tuple(port, axis);
    status.add(co_await c.call(nm::_Motion_writeTargetPosition, pa, kw("target_position", target)));
    status.add(co_await c.call(nm::_Motion_writeVelocity, pa, kw("velocity", velo)));
    py::dict ramp = kw("acceleration", accel);
    ramp["deceleration"] = decel;
    status.add(co_await c.call(nm::_Motion_writeAcceleration, pa, ramp));
    status.add(co_await c.call(nm::_Motion_setInstantLimitStop, py::make_tuple(port, axis, 1)));
    co_return status.value;
}

// Checks and stores the profile; it takes effect at the next ramp write of the axis and sends nothing.
Op cfg_jerk(Call& c) {
    port_and_axis(c);
    py::object axis = arg(c, "axis"), jerk = arg(c, "jerk"), mode = arg(c, "accel_mode");
    need_int(jerk);
    check_value(c, nm::_checkMotionAccelerationMode, mode);
    need_not_negative(jerk);
    py::object record = record_of(c, axis);
    record.attr("jerk") = jerk;
    record.attr("acceleration_mode") = mode;
    co_return py::none();
}

Op start_single(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis");
    py::object record = record_of(c, axis);
    co_return co_await c.call(nm::_Motion_writeDriveMode, py::make_tuple(port, axis, record.attr("operation_mode"),
                                                                         record.attr("velocity")));
}

// Every listed axis is configured again from its record, held, and given its driving command; one
// release starts them together. When a step raises, the axes already held are stopped and released, so
// none keeps a pending drive, and then the error is reported.
Op start_multi(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkMotionPort)(port);
    py::list axes(arg(c, "axis_list"));
    for (py::handle axis : axes) {
        c.self().attr(nm::_checkMotionAxis)(axis);
        axis_number(axis, "axis");
    }
    Status status;
    py::object mask = py::int_(0);
    py::object held = py::int_(0);
    std::vector<py::object> held_axes;
    std::exception_ptr failure;
    try {
        for (py::handle h : axes) {
            py::object axis = py::reinterpret_borrow<py::object>(h);
            int n = axis_number(axis, "axis");
            mask = write_bit(mask, n, py::int_(1));
            py::object record = record_of(c, axis);
            py::tuple pa = py::make_tuple(port, axis);
            status.add(co_await setup_axis(c, port, axis));
            status.add(co_await c.call(nm::_Motion_writeTargetPosition, pa,
                                       kw("target_position", record.attr("target_position"))));
            status.add(co_await c.call(nm::_Motion_writeVelocity, pa, kw("velocity", record.attr("velocity"))));
            py::dict ramp = kw("acceleration", record.attr("acceleration"));
            ramp["deceleration"] = record.attr("deceleration");
            status.add(co_await c.call(nm::_Motion_writeAcceleration, pa, ramp));
            status.add(co_await c.call(nm::_Motion_setInstantLimitStop, py::make_tuple(port, axis, 1)));
            held = write_bit(held, n, py::int_(1));
            held_axes.push_back(axis);
            status.add(co_await c.call(nm::_Motion_holdDrivingStart, pa));
            status.add(co_await c.call(nm::_Motion_writeDriveMode,
                                       py::make_tuple(port, axis, record.attr("operation_mode"), record.attr("velocity"))));
        }
    } catch (...) {
        rethrow_thread_exit();
        failure = std::current_exception();
    }
    if (failure) {
        try {
            for (py::object& axis : held_axes) co_await c.call(nm::_Motion_instantStop, py::make_tuple(port, axis));
            if (!held_axes.empty()) co_await c.call(nm::_Motion_releaseDrivingStart, py::make_tuple(port, held));
        } catch (...) {
            // the link that failed the start may fail the clean-up too: the start's error is the one to report
        }
        std::rethrow_exception(failure);
    }
    status.add(co_await c.call(nm::_Motion_releaseDrivingStart, py::make_tuple(port, mask)));
    co_return status.value;
}

Op override_posi(Call& c) {
    py::object port = port_and_axis(c);
    co_return co_await c.call(nm::_Motion_writeTargetPosition, py::make_tuple(port, arg(c, "axis")),
                              kw("target_position", arg(c, "new_position")));
}

Op override_accel(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), accel = arg(c, "new_accel"), decel = arg(c, "new_decel");
    need_int(accel);
    need_int(decel);
    need_not_negative(accel);
    need_not_negative(decel);
    py::object record = record_of(c, axis);
    record.attr("acceleration") = accel;
    record.attr("deceleration") = decel;
    py::dict ramp = kw("acceleration", accel);
    ramp["deceleration"] = decel;
    co_return co_await c.call(nm::_Motion_writeAcceleration, py::make_tuple(port, axis), ramp);
}

// In a velocity move a speed of the other sign reverses the axis: synchronous action 1 restarts it in
// the new direction once the decelerating stop has ended; any other move only changes its speed.
Op override_velocity(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), velo = arg(c, "new_velo");
    need_int(velo);
    py::object record = record_of(c, axis);
    py::object mode = record.attr("operation_mode");
    py::object previous = record.attr("velocity_move_direction");
    record.attr("velocity") = velo;
    bool positive = py_compare(velo, py::int_(0), Py_GT);
    py::int_ direction(positive ? 0 : 1);
    PyObject* m = PyNumber_Absolute(velo.ptr());
    if (!m) throw py::error_already_set();
    py::object speed = py::reinterpret_steal<py::object>(m);
    py::tuple pa = py::make_tuple(port, axis);
    Status status;
    if (py_equal(mode, py::int_(2)) && !py_equal(previous, direction)) {
        record.attr("velocity_move_direction") = direction;
        status.add(co_await c.call(nm::_Motion_setAccelerationJerk, py::make_tuple(port, axis, 0)));
        status.add(co_await c.call(nm::_Motion_setSYNCAction1, py::make_tuple(port, axis, positive ? 0xD6 : 0xE6)));
        status.add(co_await c.call(nm::_Motion_enableActionSYNC1, pa));
        status.add(co_await c.call(nm::_Motion_decelerateStop, pa));
    }
    status.add(co_await c.call(nm::_Motion_setDriveSpeed, py::make_tuple(port, axis, speed)));
    co_return status.value;
}

}  // namespace

const Row k_stop_rows[1] = {{"Motion_stop", "port, axis, mode", motion_stop}};
const Row k_cfg_axis_move[1] = {
    {"Motion_cfgAxisMove", "port, axis, mode, target_posi=0, velo=10000, accel=100000, decel=100000", cfg_axis_move}};
const Row k_cfg_jerk[1] = {{"Motion_cfgJerkAndAccelMode", "port, axis, jerk, accel_mode", cfg_jerk}};
const Row k_start_moves[2] = {
    {"Motion_startMultiAxisMove", "port, axis_list", start_multi},
    {"Motion_startSingleAxisMove", "port, axis", start_single},
};
const Row k_overrides[3] = {
    {"Motion_overrideAxisPosi", "port, axis, new_position", override_posi},
    {"Motion_overrideAxisAccel", "port, axis, new_accel, new_decel", override_accel},
    {"Motion_overrideAxisVelocity", "port, axis, new_velo", override_velocity},
};

}  // namespace vz::motion
