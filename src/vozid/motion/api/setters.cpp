// The register setters of one axis: the signal enables and polarities, the instant limit stop and the
// encoder direction (one bit each of WR2 or WR3), and the output mode and direction (WR3's low byte).
// Each stores its values in the axis record and rewrites its register with a held read-change-write.
#include "blocks/wire.h"
#include "motion/api/ops.h"

namespace vz::motion {
namespace {

// One signal setter: the keys of the axis record that take its value (or the record's `stop`), and
// the register bit that it sets when the value equals 1 and clears otherwise.
struct SignalSetter {
    const Register& reg;
    int bit;
    const char* key;
    const char* second_key = nullptr;  // stored with the same value
    bool stop_attribute = false;       // the value is the record's `stop`, not a motion_dict key
};

Op signal_setter(Call& c) {
    const SignalSetter& s = c.row<SignalSetter>();
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object axis = py::reinterpret_borrow<py::object>(c.arg("axis"));
    py::object value = py::reinterpret_borrow<py::object>(c[3]);
    check_port_axis(c, port, axis);
    py::object record = record_of(c, axis);
    auto before = [&s, record, value] {
        if (s.stop_attribute) {
            record.attr("stop") = value;
            return;
        }
        store(record, s.key, value);
        if (s.second_key) store(record, s.second_key, value);
    };
    auto change = [&s, value](py::object state) { return write_bit(state, s.bit, value); };
    co_return co_await read_change_write(c, port, axis, s.reg, before, change);
}

// Both limit inputs share one enable bit; enabling or disabling them also clears the instant stop at a
// limit, on the chip and in the record alike.
Op set_limit_enable(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object axis = py::reinterpret_borrow<py::object>(c.arg("axis"));
    py::object forward = py::reinterpret_borrow<py::object>(c.arg("forward_enable"));
    py::object reverse = py::reinterpret_borrow<py::object>(c.arg("reverse_enable"));
    check_port_axis(c, port, axis);
    py::object record = record_of(c, axis);
    auto before = [record, forward, reverse] {
        store(record, "Forward Enable", forward);
        store(record, "Reverse Enable", reverse);
        record.attr("stop") = py::int_(0);
    };
    auto change = [forward, reverse](py::object state) {
        PyObject* either = PyNumber_Or(forward.ptr(), reverse.ptr());
        if (!either) throw py::error_already_set();
        py::object limit_input = py::reinterpret_steal<py::object>(either);
        return write_bit(write_bit(state, 11, limit_input), 12, py::int_(0));
    };
    co_return co_await read_change_write(c, port, axis, k_wr2, before, change);
}

py::object bitwise_and(long mask, py::handle v) {
    PyObject* r = PyNumber_And(py::int_(mask).ptr(), v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The low byte of WR3: profile bits 0 to 2 and the pulse level (bit 5) cleared, the pulse mode in bits 3
// and 4 (both set: step and direction; both clear: CW and CCW), and the direction inversion on the
// direction signal level (bit 6) in step-and-direction mode or on the pulse pin inversion (bit 7) in
// CW-and-CCW mode. Bits 8 to 15 are written back as read. Nothing is checked here: the callers have.
Op set_axis_mode_and_direction(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object axis = py::reinterpret_borrow<py::object>(c.arg("axis"));
    py::object output = py::reinterpret_borrow<py::object>(c.arg("stepper_output"));
    py::object direction = py::reinterpret_borrow<py::object>(c.arg("axis_direction"));
    py::object record = record_of(c, axis);
    auto before = [record, output, direction] {
        store(record, "Stepper Output", output);
        store(record, "Inverse Motion Direction", direction);
    };
    auto change = [output, direction](py::object state) {
        for (int bit : {0, 1, 2}) state = write_bit(state, bit, py::int_(0));
        bool one_pulse = py_equal(output, py::int_(0));
        py::object dir_l = bitwise_and(one_pulse ? 1 : 0, direction);
        py::object dpinv = bitwise_and(one_pulse ? 0 : 1, direction);
        state = write_bit(state, 3, py::int_(one_pulse ? 1 : 0));
        state = write_bit(state, 4, py::int_(one_pulse ? 1 : 0));
        state = write_bit(state, 6, dir_l);
        state = write_bit(state, 7, dpinv);
        return write_bit(state, 5, py::int_(0));
    };
    co_return co_await read_change_write(c, port, axis, k_wr3, before, change);
}

const SignalSetter k_alarm_enable{k_wr2, 9, "Alarm Enable"};
const SignalSetter k_alarm_polarity{k_wr2, 8, "Alarm Polarity"};
const SignalSetter k_encoder_direction{k_wr3, 11, "Inverse Encoder Direction"};
const SignalSetter k_home_enable{k_wr2, 3, "Home Enable"};
const SignalSetter k_home_polarity{k_wr2, 2, "Home Polarity"};
const SignalSetter k_inposition_enable{k_wr2, 7, "Inposition Enable"};
const SignalSetter k_inposition_polarity{k_wr2, 6, "Inposition Polarity"};
const SignalSetter k_instant_limit_stop{k_wr2, 12, nullptr, nullptr, true};
const SignalSetter k_limit_polarity{k_wr2, 10, "Forward Polarity", "Reverse Polarity"};

}  // namespace

const Row k_alarm_setters[2] = {
    {"_Motion_setAlarmLimitEnable", "port, axis, alarm_enable", signal_setter, &k_alarm_enable},
    {"_Motion_setAlarmPolarity", "port, axis, alarm_polarity", signal_setter, &k_alarm_polarity},
};

const Row k_mode_setters[9] = {
    {"_Motion_setAxisModeAndDirection", "port, axis, stepper_output, axis_direction", set_axis_mode_and_direction},
    {"_Motion_setEncoderDirection", "port, axis, encoder_direction", signal_setter, &k_encoder_direction},
    {"_Motion_setHomeLimitEnable", "port, axis, home_enable", signal_setter, &k_home_enable},
    {"_Motion_setHomePolarity", "port, axis, home_polarity", signal_setter, &k_home_polarity},
    {"_Motion_setInpositionLimitEnable", "port, axis, inposition_enable", signal_setter, &k_inposition_enable},
    {"_Motion_setInpositionPolarity", "port, axis, inposition_polarity", signal_setter, &k_inposition_polarity},
    {"_Motion_setInstantLimitStop", "port, axis, stop", signal_setter, &k_instant_limit_stop},
    {"_Motion_setLimitEnable", "port, axis, forward_enable, reverse_enable", set_limit_enable},
    {"_Motion_setLimitPolarity", "port, axis, limit_polarity", signal_setter, &k_limit_polarity},
};

}  // namespace vz::motion
