// Status reads of the drive: velocity, positions, alarm, limit switches and move completion.
#include <pybind11/pybind11.h>

#include "drive/names.h"
#include "drive/ops.h"

namespace vz::drive {

// Velocities and positions are signed quantities: the chip's 32-bit words are read back signed.
Op read_current_velocity(Call& c) {
    py::object port = checked_port(c);
    py::object value = co_await c.call(nm::_Drive_readCurrentVelocity, py::make_tuple(port));
    co_return py::int_(signed_of(value));
}

// Two requests, so the two positions are not sampled at the same instant.
Op read_encoder_position(Call& c) {
    py::object port = checked_port(c);
    py::object encoder = co_await c.call(nm::_Drive_readEncoderPosition, py::make_tuple(port));
    long encoder_position = signed_of(encoder);
    py::object logical = co_await c.call(nm::_Drive_readCurrentPosition, py::make_tuple(port));
    py::list out;
    out.append(encoder_position);
    out.append(signed_of(logical));
    co_return out;
}

// 1 when global status bit 12, 2 or 1 is set.
Op get_alarm_status(Call& c) {
    py::object port = checked_port(c);
    py::object value = co_await c.call(nm::_Drive_getGlobalStatus, py::make_tuple(port));
    long third = reply_byte(value, 2), fourth = reply_byte(value, 3);
    co_return py::int_((third >> 4 & 1) | (fourth >> 2 & 1) | (fourth >> 1 & 1));
}

// The stop-switch flags as the last register read on this object left them; nothing is sent.
Op get_limit_status(Call& c) {
    checked_port(c);
    py::list out;
    out.append(c.self().attr("status_bit6_stopl"));
    out.append(c.self().attr("status_bit7_stopr"));
    co_return out;
}

// 1 when ramp status bit 10 is set: the move is complete. The blocking form prints the value bytes.
Op get_move_status(Call& c) {
    py::object port = checked_port(c);
    py::object value = co_await c.call(nm::_Drive_getRampStatus, py::make_tuple(port));
    if (!c.isAsync()) py::print(value);
    co_return py::int_(reply_byte(value, 2) >> 2 & 1);
}

}  // namespace vz::drive
