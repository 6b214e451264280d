// The drive's operation bodies, one per member, and what they share.
#pragma once
#include "blocks/wire.h"
#include "module/block.h"

namespace vz::drive {

// Ramp modes of the drive: a position move, velocity forward and back, and holding.
inline constexpr int k_position_mode = 0, k_forward = 1, k_backward = 2, k_hold = 3;

// The running status of an operation of several steps: it starts at 0 and keeps the larger of itself
// and each step's result, so it ends at 0 when every step succeeded and at the largest status otherwise.
struct Status {
    py::object value = py::int_(0);
    void fold(py::handle result) {
        if (py_compare(result, value, Py_GT)) value = py::reinterpret_borrow<py::object>(result);
    }
};

// The `port` argument, checked through `self._checkSVQKPort` before an operation does anything.
py::object checked_port(Call& c);
// `value` as a 32-bit two's-complement number (the value bytes, most significant first).
long signed_of(py::handle value_bytes);
// Records on the axis the direction of the velocity ramp mode about to be written (1 forward, 2 back).
void record_direction(Call& c, int ramp_mode);

// DriveBased and the constructor of both drive classes.
py::object based_init(Args& a);
py::object get_spi_status(Args& a);
py::object check_svqk_port(Args& a);
py::object module_init(Args& a);

// Register access and the register accessors (one body serves each family of rows).
Op drive_read(Call& c);
Op drive_write(Call& c);
Op drive_write_do(Call& c);
Op register_setter(Call& c);  // row data: the Name of the register constant
Op register_getter(Call& c);
Op set_limit_enable(Call& c);
Op set_limit_polarity(Call& c);

// Open, servo and reset.
Op drive_open(Call& c);
Op drive_close(Call& c);
Op drive_start(Call& c);
Op servo(Call& c);  // row data: the int value written to the servo pin
Op get_servo_on_status(Call& c);
Op get_inposition_status(Call& c);
Op get_number_of_axis(Call& c);
Op reset_motion_controller(Call& c);
Op clear_fault(Call& c);
Op reset_position(Call& c);

// Move configuration, stop and overrides.
Op cfg_axis_move(Call& c);
Op set_drive_mode(Call& c);
Op set_ramp(Call& c);
Op drive_stop(Call& c);
Op override_velocity(Call& c);
Op override_position(Call& c);
Op override_accel(Call& c);

// Reference search, limits, encoder and axis direction.
Op cfg_find_ref(Call& c);
Op find_reference(Call& c);
Op cfg_limit(Call& c);
// The encoder operations: ramp mode 3 first (hold), both positions, the encoder direction.
struct EncoderSteps {
    bool hold, positions, direction;
};
extern const EncoderSteps k_rst_encoder_posi, k_cfg_encoder, k_cfg_encoder_direction;
Op encoder_steps(Call& c);  // row data: its EncoderSteps
Op cfg_axis_direction(Call& c);

// Status reads.
Op read_current_velocity(Call& c);
Op read_encoder_position(Call& c);
Op get_alarm_status(Call& c);
Op get_limit_status(Call& c);
Op get_move_status(Call& c);

}  // namespace vz::drive
