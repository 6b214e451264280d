// Reference search and limit switches, encoder position and direction, and the axis direction.
#include "drive/names.h"
#include "drive/ops.h"

namespace vz::drive {
namespace {

constexpr int k_direction_bit = 4;  // of the global configuration and of the switch mode alike

// `number` with bit `index` set or cleared and its other bits kept: bit 4 of 0x08 set gives 0x18,
// and cleared again gives 0x08. `index` must stay below the width of unsigned long; the callers
// here use 0 to 4.
unsigned long write_bit(unsigned long number, int index, bool value) {
    return value ? number | (1UL << index) : number & ~(1UL << index);
}

bool equals(py::handle a, long b) { return py_equal(a, py::int_(b)); }

}  // namespace

// Sends nothing to the drive: the settings are only recorded on the axis, where find_reference
// later picks up the initial direction and the search velocity.
Op cfg_find_ref(Call& c) {
    // Checked before the first assignment, so a refused port leaves the recorded settings as they
    // were.
    checked_port(c);
    py::object axis = c.self().attr("axis");
    axis.attr("search_velocity") = c.arg("search_velo");
    axis.attr("search_accerleration") = c.arg("search_accle");
    py::object settings = axis.attr("motion_dict");
    settings["Initial Search Direction"] = c.arg("search_dir");
    // One argument serves both directions, so the final approach is recorded with the same
    // direction as the initial search.
    settings["Final Approach Direction"] = c.arg("search_dir");
    settings["Enable Reset Position"] = c.arg("en_reset_posi");
    settings["Offset Position"] = c.arg("offset_posi");
    settings["Approach Velocity Percent"] = c.arg("approach_velo_percent");
    co_return py::int_(0);
}

// Starts a continuous move in the recorded direction; the search runs on after this returns.
Op find_reference(Call& c) {
    py::object port = checked_port(c);
    py::object axis = c.self().attr("axis");
    // Direction and velocity are both read before the first await, so a new configuration made
    // while the commands are under way does not mix with this search.
    py::object direction = axis.attr("motion_dict")["Initial Search Direction"];
    py::object velocity = axis.attr("search_velocity");
    // Direction 0 searches forward, any other value backward.
    int ramp = equals(direction, 0) ? k_forward : k_backward;
    // The sign is dropped because the ramp mode carries the direction: a velocity of -2000 with
    // direction 0 still searches forward, at 2000.
    PyObject* speed = PyNumber_Absolute(velocity.ptr());
    if (!speed) throw py::error_already_set();
    py::object magnitude = py::reinterpret_steal<py::object>(speed);
    // Recorded before anything is sent, so the axis keeps this direction even if one of the
    // commands below throws.
    record_direction(c, ramp);
    Status status;
    status.fold(co_await c.call(nm::_Drive_setRampMode, py::make_tuple(port, ramp)));
    // Sent whatever status the ramp mode command returned; only an exception skips it.
    status.fold(co_await c.call(nm::_Drive_setVelocity, py::make_tuple(port, magnitude)));
    co_return status.value;
}

// Records the settings, then rewrites the enable and polarity bits of the switch mode; bits 16 to 31 go
// back as 0.
Op cfg_limit(Call& c) {
    py::object port = checked_port(c);
    py::handle forward = c.arg("en_forward"), reverse = c.arg("en_reverse"), polarity = c.arg("limit_polarity");
    Status status;
    status.fold(co_await c.call(nm::_Drive_setLimitEnable, py::make_tuple(port, forward, reverse)));
    status.fold(co_await c.call(nm::_Drive_setLimitPolarity, py::make_tuple(port, polarity)));
    py::object mode = co_await c.call(nm::_Drive_getLimitSwitch, py::make_tuple(port));
    // Value bytes come most significant first, so index 2 holds bits 8 to 15 and index 3 holds
    // bits 0 to 7.
    unsigned long third = static_cast<unsigned long>(reply_byte(mode, 2)) & 0xFF;
    unsigned long fourth = static_cast<unsigned long>(reply_byte(mode, 3)) & 0xFF;
    // Active low (0) sets both polarity bits, 3 and 2; any other value clears both.
    bool inverted = equals(polarity, 0);
    fourth = write_bit(fourth, 3, inverted);
    fourth = write_bit(fourth, 2, inverted);
    // Only the value 1 enables a switch. Bits 4 to 7 pass through, including the direction bit
    // that cfg_axis_direction writes. With a third byte of 0x05 and a fourth of 0x10, polarity 0,
    // reverse 1 and forward 0 give 0x10 | 0x08 | 0x04 | 0x02 = 0x1E, so 0x051E is written.
    fourth = write_bit(fourth, 1, equals(reverse, 1));
    fourth = write_bit(fourth, 0, equals(forward, 1));
    status.fold(co_await c.call(nm::_Drive_setLimitSwitch, py::make_tuple(port, third << 8 | fourth)));
    co_return status.value;
}

// The rows that let three operations share encoder_steps: the reset holds the drive and sets the
// positions, the full configuration sets positions and direction, and the last sets the direction
// alone.
const EncoderSteps k_rst_encoder_posi{true, true, false};
const EncoderSteps k_cfg_encoder{false, true, true};
const EncoderSteps k_cfg_encoder_direction{false, false, true};

// The encoder direction value is 1 for direction 0 and -1 for any other.
Op encoder_steps(Call& c) {
    // Each argument is looked up inside the step that uses it, so an operation without
    // `encoder_dir` or `encoder_posi` is never asked for it.
    const EncoderSteps& steps = c.row<EncoderSteps>();
    py::object port = checked_port(c);
    Status status;
    // Hold mode goes out before the positions are rewritten.
    if (steps.hold) status.fold(co_await c.call(nm::_Drive_setRampMode, py::make_tuple(port, k_hold)));
    if (steps.positions) {
        py::handle position = c.arg("encoder_posi");
        // The same value goes to both calls, so the logical position and the encoder position
        // start out equal.
        status.fold(co_await c.call(nm::_Drive_resetPosition, py::make_tuple(port, position)));
        status.fold(co_await c.call(nm::_Drive_setEncoderPosition, py::make_tuple(port, position)));
    }
    if (steps.direction) {
        int direction = equals(c.arg("encoder_dir"), 0) ? 1 : -1;
        status.fold(co_await c.call(nm::_Drive_setEncoderDirection, py::make_tuple(port, direction)));
    }
    co_return status.value;
}

// The global configuration is read and rewritten before the switch mode is read.
Op cfg_axis_direction(Call& c) {
    // Two read-modify-write rounds, each keeping the other bits of its word. With `axis_dir` 1 a
    // global configuration of 0x08 is written back as 0x18; any other value clears the bit. If an
    // exchange throws after the first write, the global configuration already has the new
    // direction and the switch mode does not.
    py::object port = checked_port(c);
    bool inverse = equals(c.arg("axis_dir"), 1);
    Status status;
    py::object config = co_await c.call(nm::_Drive_getGlobalConfig, py::make_tuple(port));
    unsigned long value = write_bit(reply_u32(config, 0), k_direction_bit, inverse);
    status.fold(co_await c.call(nm::_Drive_setGlobalConfig, py::make_tuple(port, value)));
    py::object mode = co_await c.call(nm::_Drive_getLimitSwitch, py::make_tuple(port));
    // The whole 32-bit word is taken here, so bits 16 to 31 survive, unlike in cfg_limit.
    value = write_bit(reply_u32(mode, 0), k_direction_bit, inverse);
    status.fold(co_await c.call(nm::_Drive_setLimitSwitch, py::make_tuple(port, value)));
    co_return status.value;
}

}  // namespace vz::drive
