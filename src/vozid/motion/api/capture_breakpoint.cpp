// Breakpoint output (a pulse train once an axis reaches a position, synchronous action 0 with
// multi-purpose register 0) and position capture (the position latched on an edge of the capture
// input, synchronous action 3 with multi-purpose register 3).
#include "blocks/wire.h"
#include "foundation/raise.h"
#include "motion/api/moves.h"

namespace vz::motion {
namespace {

const Register k_pio2{0x22, nm::_Motion_getPIOSignal2, nm::_Motion_setPIOSignal2};
const Register k_mrm{0x20, nm::_Motion_getMultiPurposeRegisterMode, nm::_Motion_setMultiPurposeMode};

// The action word of synchronous action 0: at the comparison with MR0, start the split pulses.
constexpr long k_breakpoint_action = 0x171;

void need_u16(py::handle v) {
    need_int(v);
    if (is_negative(v) || py_compare(v, py::int_(0xFFFF), Py_GT)) raise_error(nm::InputDataNotInRangeError);
}

Op cfg_breakpoint(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), mode = arg(c, "mode"), polarity = arg(c, "breakpoint_polarity");
    py::object start = arg(c, "start_posi"), width = arg(c, "pulse_width"), period = arg(c, "pulse_period");
    py::object number = arg(c, "pulse_number");
    check_value(c, nm::_checkMotionBreakPointMode, mode);
    check_value(c, nm::_checkMotionPolarity, polarity);
    need_int(start);
    for (py::handle v : {width, period, number}) need_u16(v);
    py::object record = record_of(c, axis);
    record.attr("breakpoint_mode") = mode;
    record.attr("breakpoint_polarity") = polarity;
    record.attr("breakpoint_start_position") = start;
    record.attr("breakpoint_pulse_width") = width;
    record.attr("breakpoint_pulse_period") = period;
    record.attr("breakpoint_pulse_number") = number;
    Status status;
    status.add(co_await c.call(nm::_Motion_splitPulse1, py::make_tuple(port, axis, width, period)));
    status.add(co_await c.call(nm::_Motion_splitPulse2, py::make_tuple(port, axis, number)));
    // bit 10: the output active low; bit 11: the pin is the split-pulse output
    bool active_low = py_equal(polarity, py::int_(0));
    auto pio2 = [active_low](py::object state) {
        return write_bit(write_bit(state, 10, py::int_(active_low ? 1 : 0)), 11, py::int_(1));
    };
    status.add(co_await read_change_write(c, port, axis, k_pio2, [] {}, pio2));
    // the comparison of MR0 with the logical position that synchronous action 0 waits for
    auto mrm = [](py::object state) {
        for (int bit : {0, 1, 2}) state = write_bit(state, bit, py::int_(0));
        return write_bit(state, 3, py::int_(1));
    };
    status.add(co_await read_change_write(c, port, axis, k_mrm, [] {}, mrm));
    py::object position = start;
    if (py_equal(mode, py::int_(1))) {
        // the read converts a slot number itself: it is given the port as the caller gave it
        py::object here = co_await c.call(nm::Motion_getLogicalPosi, py::make_tuple(arg(c, "port"), axis));
        PyObject* sum = PyNumber_Add(here.ptr(), start.ptr());
        if (!sum) throw py::error_already_set();
        position = py::reinterpret_steal<py::object>(sum);
    }
    status.add(co_await c.call(nm::_Motion_setMultiPurposeRegister0, py::make_tuple(port, axis, position)));
    status.add(co_await c.call(nm::_Motion_setSYNCAction0, py::make_tuple(port, axis, k_breakpoint_action)));
    co_return status.value;
}

// Switches a synchronous action of the axis on or off: one request.
struct ActionSwitch {
    const char* param;
    const Name& on;
    const Name& off;
};
const ActionSwitch k_breakpoint_switch{"en_break", nm::_Motion_enableActionSYNC0, nm::_Motion_disableActionSYNC0};
const ActionSwitch k_capture_switch{"en_capture", nm::_Motion_enableActionSYNC3, nm::_Motion_disableActionSYNC3};

Op switch_action(Call& c) {
    const ActionSwitch& r = c.row<ActionSwitch>();
    py::object port = port_and_axis(c);
    py::object on = arg(c, r.param);
    check_value(c, nm::_checkMotionEnable, on);
    const Name& command = py_equal(on, py::int_(1)) ? r.on : r.off;
    co_return co_await c.call(command, py::make_tuple(port, arg(c, "axis")));
}

// The capture word: the edge in the low nibble (0xA rising, 0xB falling), the position latched in the
// next (5 logical, 6 encoder).
Op cfg_capture(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), type = arg(c, "capture_type"), mode = arg(c, "mode");
    check_value(c, nm::_checkMotionCaptureType, type);
    check_value(c, nm::_checkMotionCaptureMode, mode);
    py::object record = record_of(c, axis);
    record.attr("capture_type") = type;
    record.attr("capture_mode") = mode;
    long word = (py_equal(mode, py::int_(1)) ? 0x60 : 0x50) | (py_equal(type, py::int_(0)) ? 0xA : 0xB);
    co_return co_await c.call(nm::_Motion_setSYNCAction3, py::make_tuple(port, axis, word));
}

Op read_capture_point(Call& c) {
    py::object port = port_and_axis(c);
    co_return co_await c.call(nm::_Motion_getMultiPurposeRegister3, py::make_tuple(port, arg(c, "axis")));
}

}  // namespace

const Row k_cfg_bp_capture[2] = {
    {"Motion_cfgBreakPoint",
     "port, axis, mode, breakpoint_polarity, start_posi, pulse_width, pulse_period, pulse_number", cfg_breakpoint},
    {"Motion_cfgCapture", "port, axis, capture_type, mode", cfg_capture},
};
const Row k_enable_bp_capture[2] = {
    {"Motion_enableBreakPoint", "port, axis, en_break", switch_action, &k_breakpoint_switch},
    {"Motion_enableCapture", "port, axis, en_capture", switch_action, &k_capture_switch},
};
const Row k_read_capture[1] = {{"Motion_readCapturePoint", "port, axis", read_capture_point}};

}  // namespace vz::motion
