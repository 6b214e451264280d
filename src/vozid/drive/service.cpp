// Open, close, start, servo and the controller reset of the drive, and the getters that ask nothing.
#include "drive/names.h"
#include "drive/ops.h"

namespace vz::drive {
namespace {

// The drive's control lines are pins of digital-output port 2, whatever drive port an operation names.
constexpr int k_do_port = 2;
constexpr int k_servo_pin = 0;  // 0 servo on, 1 servo off
constexpr int k_run_pin = 1;    // set by open, pulsed 1 then 0 by the controller reset
constexpr long k_fault_clear = 0x1F;

}  // namespace

// Sets the run line; when the chip's global status shows a reset (bit 0 or bit 3), writes the ramp
// table back and clears those flags with the status read anew.
Op drive_open(Call& c) {
    py::object port = checked_port(c);
    Status status;
    status.fold(co_await c.call(nm::_Drive_writeDO, py::make_tuple(k_do_port, k_run_pin, 1)));
    py::object gstat = co_await c.call(nm::_Drive_getGlobalStatus, py::make_tuple(port));
    long low = reply_byte(gstat, 3);
    if ((low >> 3 & 1) == 1 || (low & 1) == 1) {
        status.fold(co_await c.call(nm::_Drive_setRamp, py::make_tuple(port)));
        gstat = co_await c.call(nm::_Drive_getGlobalStatus, py::make_tuple(port));
        unsigned long value = reply_u32(gstat, 0) | 1UL | 8UL;
        status.fold(co_await c.call(nm::_Drive_setGlobalStatus, py::make_tuple(port, value)));
    }
    co_return status.value;
}

Op drive_close(Call& c) {
    checked_port(c);
    co_return py::int_(0);
}

Op drive_start(Call& c) {
    py::object port = checked_port(c);
    py::object mode = c.self().attr("axis").attr("operation_mode");
    co_return co_await c.call(nm::_Drive_setDriveMode, py::make_tuple(port, mode));
}

Op servo(Call& c) {
    checked_port(c);
    co_return co_await c.call(nm::_Drive_writeDO, py::make_tuple(k_do_port, k_servo_pin, c.row<int>()));
}

Op get_servo_on_status(Call& c) {
    checked_port(c);
    co_return py::int_(0);
}

Op get_inposition_status(Call& c) {
    checked_port(c);
    co_return c.self().attr("status_bit5_positionreach");
}

Op get_number_of_axis(Call& c) {
    checked_port(c);
    co_return py::int_(1);
}

// Both forms check the port; every step runs whatever the steps before it returned.
Op reset_motion_controller(Call& c) {
    py::object port = checked_port(c);
    Status status;
    status.fold(co_await c.call(nm::_Drive_writeDO, py::make_tuple(k_do_port, k_run_pin, 1)));
    status.fold(co_await c.call(nm::_Drive_writeDO, py::make_tuple(k_do_port, k_run_pin, 0)));
    status.fold(co_await c.call(nm::_Drive_clearFault, py::make_tuple(port)));
    co_return status.value;
}

Op clear_fault(Call& c) {
    co_return co_await c.call(nm::_Drive_setGlobalStatus, py::make_tuple(c.arg("port"), k_fault_clear));
}

Op reset_position(Call& c) {
    py::object reg = global(c, nm::SVQK_21_XACTUAL);
    co_return co_await c.call(nm::_Drive_write, py::make_tuple(c.arg("port"), reg, c.arg("position")));
}

}  // namespace vz::drive
