// Move configuration and start, the ramp writer, the stop and the overrides of a running move.
#include "drive/names.h"
#include "drive/ops.h"

namespace vz::drive {
namespace {

constexpr long k_halt = 0x3FFFF;  // every ramp register of a halting stop

py::object absolute(py::handle v) {
    PyObject* r = PyNumber_Absolute(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A velocity ramp runs forward for a positive velocity and backward otherwise.
int ramp_of(py::handle velocity) { return py_compare(velocity, py::int_(0), Py_GT) ? k_forward : k_backward; }

// Element 0 of the ramp-table entries, in table order, from one value per entry.
constexpr const char* k_ramp_keys[8] = {"vstart_23", "vstop_2B", "A1_x24", "A2_x2F",
                                        "AMAX_x26",  "D1_x2A",   "D2_x30", "DMAX_x28"};
void set_ramp_values(py::handle table, std::initializer_list<py::handle> values) {
    const char* const* key = k_ramp_keys;
    for (py::handle v : values) table[*key++][py::int_(0)] = v;
}

}  // namespace

Op cfg_axis_move(Call& c) {
    checked_port(c);
    py::handle mode = c.arg("mode");
    // Only the modes a start can run are taken, so a start never silently does nothing.
    if (!py_equal(mode, py::int_(0)) && !py_equal(mode, py::int_(1)) && !py_equal(mode, py::int_(2)))
        raise_error(nm::InputDataNotInRangeError);
    py::object axis = c.self().attr("axis");
    axis.attr("operation_mode") = mode;
    axis.attr("target_position") = c.arg("target_posi");
    axis.attr("velocity") = c.arg("velo");
    axis.attr("acceleration") = c.arg("accel");
    axis.attr("deceleration") = c.arg("decel");
    co_return py::int_(0);
}

// The velocity register always takes the speed's magnitude: the chip reads it unsigned, so a signed
// value would run the axis near its top speed. The direction is the ramp mode's (or the target's).
Op set_drive_mode(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::handle mode = c.arg("mode");
    py::object axis = c.self().attr("axis");
    Status status;
    if (py_equal(mode, py::int_(0)) || py_equal(mode, py::int_(1))) {
        py::object speed = absolute(axis.attr("velocity"));
        py::object target = axis.attr("target_position");
        if (!py_equal(mode, py::int_(0))) {
            py::object now = co_await c.call(nm::_Drive_readCurrentPosition, py::make_tuple(port));
            PyObject* sum = PyNumber_Add(py::int_(signed_of(now)).ptr(), target.ptr());
            if (!sum) throw py::error_already_set();
            target = py::reinterpret_steal<py::object>(sum);
        }
        status.fold(co_await c.call(nm::_Drive_setRampMode, py::make_tuple(port, k_position_mode)));
        status.fold(co_await c.call(nm::_Drive_setVelocity, py::make_tuple(port, speed)));
        status.fold(co_await c.call(nm::_Drive_setTargetPosition, py::make_tuple(port, target)));
    } else if (py_equal(mode, py::int_(2))) {
        py::object velocity = axis.attr("velocity");
        int ramp = ramp_of(velocity);
        record_direction(c, ramp);
        status.fold(co_await c.call(nm::_Drive_setRampMode, py::make_tuple(port, ramp)));
        status.fold(co_await c.call(nm::_Drive_setVelocity, py::make_tuple(port, absolute(velocity))));
    }
    co_return status.value;
}

Op set_ramp(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::list entries(c.self().attr("svqk_main_value_dict").attr("values")());
    Status status;
    for (py::handle entry : entries)
        status.fold(co_await c.call(nm::_Drive_write, py::make_tuple(port, entry[py::int_(1)], entry[py::int_(0)])));
    co_return status.value;
}

// Velocity 0 in forward velocity mode: the axis ramps down with the ramp registers as they stand, after a
// halt the ones just written.
Op drive_stop(Call& c) {
    py::object port = checked_port(c);
    Status status;
    if (py_equal(c.arg("mode"), py::int_(1))) {
        py::object axis = c.self().attr("axis");
        axis.attr("acceleration") = k_halt;
        axis.attr("deceleration") = k_halt;
        py::int_ halt(k_halt);
        set_ramp_values(c.self().attr("svqk_main_value_dict"), {halt, halt, halt, halt, halt, halt, halt, halt});
        status.fold(co_await c.call(nm::_Drive_setRamp, py::make_tuple(port)));
    }
    status.fold(co_await c.call(nm::_Drive_setVelocity, py::make_tuple(port, 0)));
    record_direction(c, k_forward);
    status.fold(co_await c.call(nm::_Drive_setRampMode, py::make_tuple(port, k_forward)));
    co_return status.value;
}

Op override_velocity(Call& c) {
    py::object port = checked_port(c);
    py::object velocity = py::reinterpret_borrow<py::object>(c.arg("new_velocity"));
    py::object axis = c.self().attr("axis");
    axis.attr("velocity") = velocity;
    bool dir_is_cw = py_equal(axis.attr("velocity_move_direction"), py::int_(0));
    bool velo_gt_zero = py_compare(velocity, py::int_(0), Py_GT);
    bool velo_not_zero = py_compare(velocity, py::int_(0), Py_NE);
    bool dir_is_change = (dir_is_cw != velo_gt_zero) && velo_not_zero;
    py::object mode = axis.attr("operation_mode");
    Status status;
    if (py_equal(mode, py::int_(2))) {
        if (dir_is_change) {
            int ramp = velo_gt_zero ? k_forward : k_backward;
            record_direction(c, ramp);
            status.fold(co_await c.call(nm::_Drive_setRampMode, py::make_tuple(port, ramp)));
        }
        status.fold(co_await c.call(nm::_Drive_setVelocity, py::make_tuple(port, absolute(velocity))));
    } else if (py_equal(mode, py::int_(0))) {
        status.fold(co_await c.call(nm::_Drive_setVelocity, py::make_tuple(port, absolute(velocity))));
    }
    co_return status.value;
}

Op override_position(Call& c) {
    py::object port = checked_port(c);
    Status status;
    status.fold(co_await c.call(nm::_Drive_setTargetPosition, py::make_tuple(port, c.arg("new_position"))));
    co_return status.value;
}

Op override_accel(Call& c) {
    py::object port = checked_port(c);
    py::handle accel = c.arg("new_accel"), decel = c.arg("new_decel");
    py::object axis = c.self().attr("axis");
    axis.attr("acceleration") = accel;
    axis.attr("deceleration") = decel;
    py::int_ vstart(0), vstop(500);
    set_ramp_values(c.self().attr("svqk_main_value_dict"), {vstart, vstop, accel, accel, accel, decel, decel, decel});
    Status status;
    status.fold(co_await c.call(nm::_Drive_setRamp, py::make_tuple(port)));
    co_return status.value;
}

}  // namespace vz::drive
