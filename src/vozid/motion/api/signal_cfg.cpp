// The axis and signal configuration of one axis: output mode and directions, alarm, encoder Z, home,
// in-position and limit inputs. Each checks its arguments, then runs its setters one after another.
#include "blocks/wire.h"
#include "motion/api/ops.h"

namespace vz::motion {
namespace {

// A value argument and the check it passes, in parameter order.
struct ValueCheck {
    const char* param;
    const Name* check;
};

// One setter step: the setter and the value arguments it is given after port and axis.
struct Step {
    const Name* setter;
    const char* params[2];
};

struct SignalCfg {
    ValueCheck checks[4];
    Step steps[2];
    const char* stored_key = nullptr;  // a setting the operation stores itself (sent by no step)
    const char* stored_param = nullptr;
};

Op signal_cfg(Call& c) {
    const SignalCfg& r = c.row<SignalCfg>();
    py::object port = device_port(c, c.arg("port"));
    py::object axis = py::reinterpret_borrow<py::object>(c.arg("axis"));
    check_port_axis(c, port, axis);
    for (const ValueCheck& v : r.checks)
        if (v.param) check_value(c, *v.check, c.arg(v.param));
    if (r.stored_key) store(record_of(c, axis), r.stored_key, c.arg(r.stored_param));
    Status status;
    for (const Step& s : r.steps) {
        py::list args;
        args.append(port);
        args.append(axis);
        for (const char* p : s.params)
            if (p) args.append(c.arg(p));
        status.add(co_await c.call(*s.setter, py::tuple(args)));
    }
    co_return status.value;
}

Op cfg_encoder(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    co_return co_await encoder_z_polarity(c, port, py::reinterpret_borrow<py::object>(c.arg("axis")),
                                          py::reinterpret_borrow<py::object>(c.arg("encoder_z_polarity")));
}

const SignalCfg k_alarm{
    {{"en_alarm", &nm::_checkMotionEnable}, {"alarm_polarity", &nm::_checkMotionPolarity}},
    {{&nm::_Motion_setAlarmLimitEnable, {"en_alarm"}}, {&nm::_Motion_setAlarmPolarity, {"alarm_polarity"}}},
};
// The servo-on polarity is only recorded here; servo on and off apply it.
const SignalCfg k_axis_cfg{
    {{"stepper_output", &nm::_checkMotionStepperOutput}, {"axis_dir", &nm::_checkMotionDirection},
     {"encoder_dir", &nm::_checkMotionDirection}, {"servo_on_polarity", &nm::_checkMotionPolarity}},
    {{&nm::_Motion_setAxisModeAndDirection, {"stepper_output", "axis_dir"}},
     {&nm::_Motion_setEncoderDirection, {"encoder_dir"}}},
    "Servo On Polarity", "servo_on_polarity",
};
const SignalCfg k_home{
    {{"en_home", &nm::_checkMotionEnable}, {"home_polarity", &nm::_checkMotionPolarity}},
    {{&nm::_Motion_setHomeLimitEnable, {"en_home"}}, {&nm::_Motion_setHomePolarity, {"home_polarity"}}},
};
const SignalCfg k_inposi{
    {{"en_inposi", &nm::_checkMotionEnable}, {"inposi_polarity", &nm::_checkMotionPolarity}},
    {{&nm::_Motion_setInpositionLimitEnable, {"en_inposi"}},
     {&nm::_Motion_setInpositionPolarity, {"inposi_polarity"}}},
};
const SignalCfg k_limit{
    {{"en_forward", &nm::_checkMotionEnable}, {"en_reverse", &nm::_checkMotionEnable},
     {"limit_polarity", &nm::_checkMotionPolarity}},
    {{&nm::_Motion_setLimitEnable, {"en_forward", "en_reverse"}}, {&nm::_Motion_setLimitPolarity, {"limit_polarity"}}},
};

}  // namespace

// Polarity 1 (active high) sets WR2 bit 4, as every other polarity setting of the axis sets its bit; the
// recorded value is the caller's, so sending the record again writes the same bit.
Op encoder_z_polarity(Call& c, py::object port, py::object axis, py::object polarity) {
    check_port_axis(c, port, axis);
    check_value(c, nm::_checkMotionPolarity, polarity);
    py::object record = record_of(c, axis);
    auto before = [record, polarity] { store(record, "Encoder Z Polarity", polarity); };
    auto change = [polarity](py::object state) { return write_bit(state, 4, polarity); };
    co_return co_await read_change_write(c, port, axis, k_wr2, before, change);
}

const Row k_cfg_alarm_axis[2] = {
    {"Motion_cfgAlarm", "port, axis, en_alarm, alarm_polarity", signal_cfg, &k_alarm},
    {"Motion_cfgAxis", "port, axis, stepper_output, axis_dir, encoder_dir, servo_on_polarity", signal_cfg, &k_axis_cfg},
};
const Row k_cfg_encoder[1] = {{"Motion_cfgEncoder", "port, axis, encoder_z_polarity", cfg_encoder}};
const Row k_cfg_home_inposi[2] = {
    {"Motion_cfgHome", "port, axis, en_home, home_polarity", signal_cfg, &k_home},
    {"Motion_cfgInposi", "port, axis, en_inposi, inposi_polarity", signal_cfg, &k_inposi},
};
const Row k_cfg_limit[1] = {
    {"Motion_cfgLimit", "port, axis, en_forward, en_reverse, limit_polarity", signal_cfg, &k_limit},
};

}  // namespace vz::motion
