// The motion API operations of the configuration group, as rows for the registrar, and what their
// bodies share: the slot-port conversion, the combined status, axis records and register bits.
#pragma once
#include <functional>

#include "module/block.h"
#include "motion/api/names.h"

namespace vz::motion {

// The device port of a public operation's `port`: on the slot product the slot number less one.
py::object device_port(const Call& c, py::handle port);

// The status of a multi-step operation: the first nonzero step status, 0 when every step gave 0.
struct Status {
    py::object value = py::int_(0);
    void add(py::handle step);
};

// checks through `self`, so a script's override is honoured
void check_port_axis(const Call& c, py::handle port, py::handle axis);
void check_value(const Call& c, const char* check, py::handle value);

// The axis record of `axis` (self._getAxisHandle(axis)) and a store into its motion_dict.
py::object record_of(const Call& c, py::handle axis);
void store(py::handle record, const char* key, py::handle value);

// `state` with bit `bit` set when `value` equals 1 and cleared otherwise; nothing else changes.
py::object write_bit(py::handle state, int bit, py::handle value);
// 2 to the power of `axis`: the axis byte of a motion request.
py::object axis_byte(py::handle axis);

// A write register of an axis, read and written through the chip operations.
struct Register {
    int id;
    const Name& read;
    const Name& write;
};
extern const Register k_wr2;
extern const Register k_wr3;

// Holds `reg` of (port, axis), runs `before` (the record stores), reads the register, writes back what
// `change` makes of it and gives the write's status; the register is held until the write has its reply.
Op read_change_write(Call& c, py::object port, py::object axis, const Register& reg, std::function<void()> before,
                     std::function<py::object(py::object)> change);

// The encoder Z polarity configuration on a device port (no slot conversion): checks, store, WR2 bit 4.
Op encoder_z_polarity(Call& c, py::object port, py::object axis, py::object polarity);

// Rows, in the order the motion API classes define them.
extern const Row k_cfg_file_rows[3];    // Motion_openCfgFile, Motion_saveCfgFile, Motion_loadCfgFile
extern const Row k_port_rows[2];        // Motion_close, Motion_open
extern const Row k_cfg_alarm_axis[2];   // Motion_cfgAlarm, Motion_cfgAxis
extern const Row k_cfg_encoder[1];      // Motion_cfgEncoder
extern const Row k_cfg_home_inposi[2];  // Motion_cfgHome, Motion_cfgInposi
extern const Row k_cfg_limit[1];        // Motion_cfgLimit
extern const Row k_servo_rows[3];       // Motion_enableServoOn, Motion_enableServoOff, _Motion_enableServoOn
extern const Row k_alarm_setters[2];    // _Motion_setAlarmLimitEnable, _Motion_setAlarmPolarity
extern const Row k_send_all[1];         // _Motion_sendAllConfiguration
extern const Row k_mode_setters[9];     // _Motion_setAxisModeAndDirection … _Motion_setLimitPolarity

// The module constructor: stores the motion-port map, then runs the driver's constructor.
py::object module_init(Args& a);
py::object module_init_async(Args& a);

}  // namespace vz::motion
