// The module names the drive operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::drive::nm {

inline const Name DRIVE_READ_REG{"DRIVE_READ_REG"};
inline const Name DRIVE_WRITE_REG{"DRIVE_WRITE_REG"};
inline const Name SET_AND_WRITE_DO{"SET_AND_WRITE_DO"};

// Register constants. The rows of the drive classes keep the address of one of these as their
// data, and register_setter or register_getter takes its register from there. An inline const
// object is one object in the whole program and lives until exit, so such a pointer stays valid.
inline const Name SVQK_00_GCONF{"SVQK_00_GCONF"};
inline const Name SVQK_01_GSTAT{"SVQK_01_GSTAT"};
inline const Name SVQK_20_RAMPMODE{"SVQK_20_RAMPMODE"};
inline const Name SVQK_21_XACTUAL{"SVQK_21_XACTUAL"};
inline const Name SVQK_22_VACTUAL{"SVQK_22_VACTUAL"};
inline const Name SVQK_27_VMAX{"SVQK_27_VMAX"};
inline const Name SVQK_2D_XTARGET{"SVQK_2D_XTARGET"};
inline const Name SVQK_34_SWMODE{"SVQK_34_SWMODE"};
inline const Name SVQK_35_RAMPSTAT{"SVQK_35_RAMPSTAT"};
inline const Name SVQK_39_XENC{"SVQK_39_XENC"};
inline const Name SVQK_3A_ENC_CONST{"SVQK_3A_ENC_CONST"};

inline const Name MotionAxis{"MotionAxis"};
inline const Name DriveBased{"DriveBased"};

inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
// cfg_axis_move raises this for a mode other than 0, 1 or 2, before it changes the axis.
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
inline const Name SVQKPortNotAvaliable{"SVQKPortNotAvaliable", Name::error};

// The strings from here on must match the row names of the class tables letter for letter. The
// first two belong to DriveBased, the others to the rows that the blocking and the async drive
// share.
inline const Name _checkSVQKPort{"_checkSVQKPort", Name::method};
inline const Name _Drive_getSPIStatus{"_Drive_getSPIStatus", Name::method};
inline const Name _Drive_read{"_Drive_read", Name::method};
// Takes port, command, data in that order; set_ramp therefore passes element 1 of a table entry
// before element 0.
inline const Name _Drive_write{"_Drive_write", Name::method};
inline const Name _Drive_writeDO{"_Drive_writeDO", Name::method};
// Writes whatever the ramp table holds at that moment, so callers fill the table first, as
// drive_stop and override_accel do.
inline const Name _Drive_setRamp{"_Drive_setRamp", Name::method};
inline const Name _Drive_setDriveMode{"_Drive_setDriveMode", Name::method};
inline const Name _Drive_clearFault{"_Drive_clearFault", Name::method};
inline const Name _Drive_resetPosition{"_Drive_resetPosition", Name::method};
inline const Name _Drive_setLimitEnable{"_Drive_setLimitEnable", Name::method};
inline const Name _Drive_setLimitPolarity{"_Drive_setLimitPolarity", Name::method};
inline const Name _Drive_setGlobalConfig{"_Drive_setGlobalConfig", Name::method};
inline const Name _Drive_setGlobalStatus{"_Drive_setGlobalStatus", Name::method};
inline const Name _Drive_setRampMode{"_Drive_setRampMode", Name::method};
inline const Name _Drive_setVelocity{"_Drive_setVelocity", Name::method};
inline const Name _Drive_setTargetPosition{"_Drive_setTargetPosition", Name::method};
inline const Name _Drive_setLimitSwitch{"_Drive_setLimitSwitch", Name::method};
inline const Name _Drive_setEncoderPosition{"_Drive_setEncoderPosition", Name::method};
inline const Name _Drive_setEncoderDirection{"_Drive_setEncoderDirection", Name::method};
inline const Name _Drive_getGlobalConfig{"_Drive_getGlobalConfig", Name::method};
inline const Name _Drive_getGlobalStatus{"_Drive_getGlobalStatus", Name::method};
// The reply is the register's bytes, not a number: callers pass it through signed_of before they
// add to it or return it.
inline const Name _Drive_readCurrentPosition{"_Drive_readCurrentPosition", Name::method};
inline const Name _Drive_readCurrentVelocity{"_Drive_readCurrentVelocity", Name::method};
inline const Name _Drive_getLimitSwitch{"_Drive_getLimitSwitch", Name::method};
inline const Name _Drive_getRampStatus{"_Drive_getRampStatus", Name::method};
inline const Name _Drive_readEncoderPosition{"_Drive_readEncoderPosition", Name::method};

}  // namespace vz::drive::nm
