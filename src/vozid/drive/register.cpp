// The class statements of the stepper drive: bases, member order, parameters and defaults.
#include "drive/register.h"

#include <vector>

#include "drive/docs.h"
#include "drive/names.h"
#include "drive/ops.h"

namespace vz {
namespace {

using namespace drive;

// These are named objects because a row stores a pointer to its data: both must outlive the rows.
// The servo body reads them back as int through c.row<int>(), so the type here has to stay int.
// Drive_enableServoOn thus ends as a write of 0 to pin 0 of output port 2, and
// Drive_enableServoOff as a write of 1.
const int k_servo_on = 0, k_servo_off = 1;  // the servo pin's value

// Builds one row that serves both the blocking and the async class, which is why it looks up both
// texts under the same blocking name. A text may be null when the operation has none. The data
// pointer is untyped: nothing checks that it points to what the body expects, so the two must be
// changed together.
Row op(const char* name, const char* params, OpBody body, const void* data = nullptr) {
    Row r{name, params, body, data};
    r.doc = doc_text(name, false);
    r.async_doc = doc_text(name, true);
    return r;
}

// Every member after the constructor, in class order: the public operations, then the internal ones.
const std::vector<Row>& drive_rows() {
    // Built on the first call and kept until exit. The parameter strings are part of the contract
    // with the bodies: cfg_axis_move asks for c.arg("velo") by name, so a renamed parameter must
    // be renamed in its body too, and the defaults stand here alone. Families of rows share one
    // body and differ in their data: _Drive_setVelocity and _Drive_setRampMode both run
    // register_setter, with SVQK_27_VMAX and SVQK_20_RAMPMODE. The encoder rows pass an
    // EncoderSteps that selects the steps to run.
    static const std::vector<Row> k_rows = {
        plain("__init__", "svqk_dict", module_init),
        op("Drive_open", "port", drive_open),
        op("Drive_close", "port", drive_close),
        op("Drive_start", "port", drive_start),
        op("Drive_cfgAxisMove", "port, mode, target_posi=0, velo=10000, accel=100000, decel=100000", cfg_axis_move),
        op("Drive_cfgFindRef",
           "port, search_dir, search_velo=10000, search_accle=100000, approach_velo_percent=20, en_reset_posi=0, "
           "offset_posi=0",
           cfg_find_ref),
        op("Drive_stop", "port, mode", drive_stop),
        op("Drive_readCurrentVelocity", "port", read_current_velocity),
        op("Drive_readEncoderPosition", "port", read_encoder_position),
        op("Drive_overrideVelocity", "port, new_velocity", override_velocity),
        op("Drive_overridePosition", "port, new_position", override_position),
        op("Drive_overrideAccel", "port, new_accel, new_decel", override_accel),
        op("Drive_findReference", "port", find_reference),
        op("Drive_rstEncoderPosi", "port, encoder_posi=0", encoder_steps, &k_rst_encoder_posi),
        op("Drive_cfgLimit", "port, en_forward, en_reverse, limit_polarity", cfg_limit),
        op("Drive_cfgEncoder", "port, encoder_dir, encoder_posi", encoder_steps, &k_cfg_encoder),
        op("Drive_cfgEncoderDirection", "port, encoder_dir", encoder_steps, &k_cfg_encoder_direction),
        op("Drive_cfgAxisDirection", "port, axis_dir", cfg_axis_direction),
        op("Drive_getAlarmStatus", "port", get_alarm_status),
        op("Drive_getLimitStatus", "port", get_limit_status),
        op("Drive_getMoveStatus", "port", get_move_status),
        op("Drive_enableServoOn", "port", servo, &k_servo_on),
        op("Drive_enableServoOff", "port", servo, &k_servo_off),
        op("_Drive_getServeoOnStatus", "port", get_servo_on_status),
        op("_Drive_getInpositionStatus", "port", get_inposition_status),
        op("_Drive_getNumberOfAxis", "port", get_number_of_axis),
        op("_Drive_resetMotionController", "port", reset_motion_controller),
        op("_Drive_clearFault", "port", clear_fault),
        op("_Drive_resetPosition", "port, position", reset_position),
        op("_Drive_setDriveMode", "port, mode", set_drive_mode),
        op("_Drive_setLimitEnable", "port, forward_enable, reverse_enable", set_limit_enable),
        op("_Drive_setLimitPolarity", "port, limit_polarity", set_limit_polarity),
        op("_Drive_setLimitSwitch", "port, value", register_setter, &nm::SVQK_34_SWMODE),
        op("_Drive_setRamp", "port", set_ramp),
        op("_Drive_setRampMode", "port, ramp_mode", register_setter, &nm::SVQK_20_RAMPMODE),
        op("_Drive_setVelocity", "port, velocity", register_setter, &nm::SVQK_27_VMAX),
        op("_Drive_setTargetPosition", "port, position", register_setter, &nm::SVQK_2D_XTARGET),
        op("_Drive_setEncoderPosition", "port, position", register_setter, &nm::SVQK_39_XENC),
        op("_Drive_setEncoderDirection", "port, direction", register_setter, &nm::SVQK_3A_ENC_CONST),
        op("_Drive_setGlobalStatus", "port, value", register_setter, &nm::SVQK_01_GSTAT),
        op("_Drive_setGlobalConfig", "port, value", register_setter, &nm::SVQK_00_GCONF),
        op("_Drive_readCurrentVelocity", "port", register_getter, &nm::SVQK_22_VACTUAL),
        op("_Drive_readEncoderDirection", "port", register_getter, &nm::SVQK_3A_ENC_CONST),
        op("_Drive_readEncoderPosition", "port", register_getter, &nm::SVQK_39_XENC),
        op("_Drive_readCurrentPosition", "port", register_getter, &nm::SVQK_21_XACTUAL),
        op("_Drive_getGlobalStatus", "port", register_getter, &nm::SVQK_01_GSTAT),
        op("_Drive_getGlobalConfig", "port", register_getter, &nm::SVQK_00_GCONF),
        op("_Drive_getRampStatus", "port", register_getter, &nm::SVQK_35_RAMPSTAT),
        op("_Drive_getLimitSwitch", "port", register_getter, &nm::SVQK_34_SWMODE),
        op("_Drive_read", "port, command", drive_read),
        op("_Drive_write", "port, command, data", drive_write),
        op("_Drive_writeDO", "port, pin, value", drive_write_do),
    };
    return k_rows;
}

// These bodies take Args and return a Python object directly instead of an Op, so they cannot
// await a drive command. Both drive classes inherit them, and checked_port relies on
// _checkSVQKPort being reachable through self.
const Row k_based_rows[] = {
    plain("__init__", "acceleration, deceleration", based_init),
    plain("_Drive_getSPIStatus", "status_byte", get_spi_status),
    plain("_checkSVQKPort", "port", check_svqk_port),
};

}  // namespace

// The dict parameter is a new reference to the caller's dictionary, not a copy of its contents.
void bind_drive_classes(py::dict ns) {
    // DriveBased has to come first, since the two classes after it name it as a base. Those two
    // take the same rows and differ only in their form and in the packet base, Packet or
    // Packet_async, so a row added to drive_rows() appears in both.
    register_classes(ns, {
        {"DriveBased", {}, nullptr, Form::Plain, {k_based_rows}},
        {"DriveModule", {"Packet", "MotionAxis", "DriveBased"}, nullptr, Form::Blocking, {drive_rows()}},
        {"DriveModule_async", {"Packet_async", "MotionAxis", "DriveBased"}, nullptr, Form::Async, {drive_rows()}},
    });
}

}  // namespace vz
