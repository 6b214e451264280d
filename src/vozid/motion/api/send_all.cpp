// Sending the signal settings stored in an axis record to the chip again, in ten steps.
#include "blocks/wire.h"
#include "motion/api/ops.h"

namespace vz::motion {
namespace {

// One step: the setter (null: the encoder Z polarity) and the record keys whose values it is given.
struct SendStep {
    const Name* setter;
    const char* keys[2];
};

// The limit polarity setter takes one polarity for both limits: it is sent "Forward Polarity".
const SendStep k_steps[10] = {
    {&nm::_Motion_setAxisModeAndDirection, {"Stepper Output", "Inverse Motion Direction"}},
    {nullptr, {"Encoder Z Polarity"}},
    {&nm::_Motion_setHomeLimitEnable, {"Home Enable"}},
    {&nm::_Motion_setLimitEnable, {"Forward Enable", "Reverse Enable"}},
    {&nm::_Motion_setAlarmLimitEnable, {"Alarm Enable"}},
    {&nm::_Motion_setInpositionLimitEnable, {"Inposition Enable"}},
    {&nm::_Motion_setHomePolarity, {"Home Polarity"}},
    {&nm::_Motion_setLimitPolarity, {"Forward Polarity"}},
    {&nm::_Motion_setAlarmPolarity, {"Alarm Polarity"}},
    {&nm::_Motion_setInpositionPolarity, {"Inposition Polarity"}},
};

// Each step reads the record when it starts, after the earlier steps have stored their values. The
// port is a device port: the encoder step runs on it without the slot conversion of Motion_cfgEncoder.
Op send_all_configuration(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object axis = py::reinterpret_borrow<py::object>(c.arg("axis"));
    check_port_axis(c, port, axis);
    Status status;
    py::object record = record_of(c, axis);
    for (const SendStep& s : k_steps) {
        py::object settings = record.attr("motion_dict");
        if (!s.setter) {
            status.add(co_await encoder_z_polarity(c, port, axis, settings[py::str(s.keys[0])]));
            continue;
        }
        py::list args;
        args.append(port);
        args.append(axis);
        for (const char* k : s.keys)
            if (k) args.append(settings[py::str(k)]);
        status.add(co_await c.call(*s.setter, py::tuple(args)));
    }
    co_return status.value;
}

}  // namespace

const Row k_send_all[1] = {{"_Motion_sendAllConfiguration", "port, axis", send_all_configuration}};

}  // namespace vz::motion
