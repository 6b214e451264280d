// The move parameter writers of one axis: target, speed, ramp and profile, and the driving command.
// Each stores its values in the axis record first, then writes them through the chip operations; the
// callers have converted the port and checked their arguments.
#include "blocks/wire.h"
#include "motion/api/moves.h"

namespace vz::motion {
namespace {

py::object absolute(py::handle v) {
    PyObject* r = PyNumber_Absolute(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

Op write_target_position(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis"), target = arg(c, "target_position");
    record_of(c, axis).attr("target_position") = target;
    co_return co_await c.call(nm::_Motion_setDrivePositionFinishPoint, py::make_tuple(port, axis, target));
}

// The drive speed is the magnitude of the velocity; the first speed of the ramp follows the acceleration
// the record holds (the public operations store the acceleration of their own call before this runs).
Op write_velocity(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis"), velocity = arg(c, "velocity");
    py::object record = record_of(c, axis);
    record.attr("velocity") = velocity;
    py::object first = initial_speed(record.attr("acceleration"));
    Status status;
    status.add(co_await c.call(nm::_Motion_setDriveSpeed, py::make_tuple(port, axis, absolute(velocity))));
    status.add(co_await c.call(nm::_Motion_setInitialSpeed, py::make_tuple(port, axis, first)));
    co_return status.value;
}

// The rates, then the profile bits of WR3: bit 2 for an S-curve (with both jerks), bit 1 for a
// trapezoid whose deceleration differs from its acceleration. A trapezoid always rewrites the bits, so
// an earlier S-curve does not stay in force.
Op write_acceleration(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis");
    py::object accel = arg(c, "acceleration"), decel = arg(c, "deceleration");
    need_not_negative(accel);
    need_not_negative(decel);
    py::object record = record_of(c, axis);
    record.attr("acceleration") = accel;
    record.attr("deceleration") = decel;
    Status status;
    status.add(co_await c.call(nm::_Motion_setAcceleration, py::make_tuple(port, axis, accel)));
    status.add(co_await c.call(nm::_Motion_setDeceleration, py::make_tuple(port, axis, decel)));
    bool s_curve = !py_equal(record.attr("acceleration_mode"), py::int_(0));
    if (s_curve) {
        py::object jerk = record.attr("jerk");
        status.add(co_await c.call(nm::_Motion_setAccelerationJerk, py::make_tuple(port, axis, jerk)));
        status.add(co_await c.call(nm::_Motion_setDecelerationJerk, py::make_tuple(port, axis, jerk)));
    }
    bool own_decel = !s_curve && !py_equal(accel, decel);
    auto change = [s_curve, own_decel](py::object state) {
        state = write_bit(state, 0, py::int_(0));
        state = write_bit(state, 1, py::int_(own_decel ? 1 : 0));
        return write_bit(state, 2, py::int_(s_curve ? 1 : 0));
    };
    status.add(co_await read_change_write(c, port, axis, k_wr3, [] {}, change));
    co_return status.value;
}

// One driving command by the operation mode: absolute, relative, or continuous in the velocity's
// direction, which the record keeps for a later speed override.
Op write_drive_mode(Call& c) {
    py::object port = arg(c, "port"), axis = arg(c, "axis");
    py::object mode = arg(c, "operation_mode"), velocity = arg(c, "velocity");
    py::object record = record_of(c, axis);
    record.attr("operation_mode") = mode;
    record.attr("velocity") = velocity;
    const Name* command;
    if (py_equal(mode, py::int_(0))) {
        command = &nm::_Motion_absolutePositionDriving;
    } else if (py_equal(mode, py::int_(1))) {
        command = &nm::_Motion_relativePositionDriving;
    } else {
        bool negative = is_negative(velocity);
        record.attr("velocity_move_direction") = py::int_(negative ? 1 : 0);
        command = negative ? &nm::_Motion_negativeDirContinuousPlusDriving : &nm::_Motion_positiveDirContinuousPlusDriving;
    }
    co_return co_await c.call(*command, py::make_tuple(port, axis));
}

}  // namespace

const Row k_move_writers_a[2] = {
    {"_Motion_writeAcceleration", "port, axis, acceleration=100000, deceleration=100000", write_acceleration},
    {"_Motion_writeDriveMode", "port, axis, operation_mode, velocity", write_drive_mode},
};

const Row k_move_writers_b[2] = {
    {"_Motion_writeTargetPosition", "port, axis, target_position=0", write_target_position},
    {"_Motion_writeVelocity", "port, axis, velocity=10000", write_velocity},
};

}  // namespace vz::motion
