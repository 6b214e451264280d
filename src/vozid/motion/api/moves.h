// The moves, homing, breakpoint, capture and interpolation operations of the motion API: the names they
// reach, the argument helpers they share and their rows, grouped as the motion API classes define them.
#pragma once
#include "motion/api/ops.h"

namespace vz::motion {

namespace nm {
inline const Name MOTION_31_RP{"MOTION_31_RP"};
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name ReceivePacketTimeoutError{"ReceivePacketTimeoutError", Name::error};
inline const Name MotionOperationModeError{"MotionOperationModeError", Name::error};

inline const Name _checkMotionStopMode{"_checkMotionStopMode", Name::method};
inline const Name _checkMotionSearchType{"_checkMotionSearchType", Name::method};
inline const Name _checkMotionSearchDirection{"_checkMotionSearchDirection", Name::method};
inline const Name _checkMotionCaptureType{"_checkMotionCaptureType", Name::method};
inline const Name _checkMotionCaptureMode{"_checkMotionCaptureMode", Name::method};
inline const Name _checkMotionBreakPointMode{"_checkMotionBreakPointMode", Name::method};
inline const Name _checkMotionOperationMode{"_checkMotionOperationMode", Name::method};
inline const Name _checkMotionAccelerationMode{"_checkMotionAccelerationMode", Name::method};

// chip operations
inline const Name _Motion_setAccelerationJerk{"_Motion_setAccelerationJerk", Name::method};
inline const Name _Motion_setDecelerationJerk{"_Motion_setDecelerationJerk", Name::method};
inline const Name _Motion_setAcceleration{"_Motion_setAcceleration", Name::method};
inline const Name _Motion_setDeceleration{"_Motion_setDeceleration", Name::method};
inline const Name _Motion_setInitialSpeed{"_Motion_setInitialSpeed", Name::method};
inline const Name _Motion_setDriveSpeed{"_Motion_setDriveSpeed", Name::method};
inline const Name _Motion_setDrivePositionFinishPoint{"_Motion_setDrivePositionFinishPoint", Name::method};
inline const Name _Motion_setCircularCenterPoint{"_Motion_setCircularCenterPoint", Name::method};
inline const Name Motion_setLogicalPosi{"Motion_setLogicalPosi", Name::method};
inline const Name _Motion_setRealPositionCounter{"_Motion_setRealPositionCounter", Name::method};
inline const Name _Motion_setMultiPurposeRegister0{"_Motion_setMultiPurposeRegister0", Name::method};
inline const Name _Motion_setHomeSearchSpeed{"_Motion_setHomeSearchSpeed", Name::method};
inline const Name _Motion_splitPulse1{"_Motion_splitPulse1", Name::method};
inline const Name _Motion_splitPulse2{"_Motion_splitPulse2", Name::method};
inline const Name _Motion_setHelicalRotationNumber{"_Motion_setHelicalRotationNumber", Name::method};
inline const Name _Motion_setHelicalCalculation{"_Motion_setHelicalCalculation", Name::method};
inline const Name _Motion_getHelicalCalculation{"_Motion_getHelicalCalculation", Name::method};
inline const Name _Motion_setMultiPurposeMode{"_Motion_setMultiPurposeMode", Name::method};
inline const Name _Motion_getMultiPurposeRegisterMode{"_Motion_getMultiPurposeRegisterMode", Name::method};
inline const Name _Motion_setPIOSignal2{"_Motion_setPIOSignal2", Name::method};
inline const Name _Motion_getPIOSignal2{"_Motion_getPIOSignal2", Name::method};
inline const Name _Motion_setAutoHomeSearchMode1{"_Motion_setAutoHomeSearchMode1", Name::method};
inline const Name _Motion_setAutoHomeSearchMode2{"_Motion_setAutoHomeSearchMode2", Name::method};
inline const Name _Motion_setSYNCAction0{"_Motion_setSYNCAction0", Name::method};
inline const Name _Motion_setSYNCAction1{"_Motion_setSYNCAction1", Name::method};
inline const Name _Motion_setSYNCAction3{"_Motion_setSYNCAction3", Name::method};
inline const Name _Motion_setInterpolationMode{"_Motion_setInterpolationMode", Name::method};
inline const Name _Motion_getMultiPurposeRegister3{"_Motion_getMultiPurposeRegister3", Name::method};
inline const Name _Motion_relativePositionDriving{"_Motion_relativePositionDriving", Name::method};
inline const Name _Motion_positiveDirContinuousPlusDriving{"_Motion_positiveDirContinuousPlusDriving", Name::method};
inline const Name _Motion_negativeDirContinuousPlusDriving{"_Motion_negativeDirContinuousPlusDriving", Name::method};
inline const Name _Motion_absolutePositionDriving{"_Motion_absolutePositionDriving", Name::method};
inline const Name _Motion_decelerateStop{"_Motion_decelerateStop", Name::method};
inline const Name _Motion_instantStop{"_Motion_instantStop", Name::method};
inline const Name _Motion_autoHomeSearch{"_Motion_autoHomeSearch", Name::method};
inline const Name _Motion_holdDrivingStart{"_Motion_holdDrivingStart", Name::method};
inline const Name _Motion_releaseDrivingStart{"_Motion_releaseDrivingStart", Name::method};
inline const Name _Motion_twoAxisLinearInterpolation{"_Motion_twoAxisLinearInterpolation", Name::method};
inline const Name _Motion_threeAxisLinearInterpolation{"_Motion_threeAxisLinearInterpolation", Name::method};
inline const Name _Motion_fourAxisLinearInterpolation{"_Motion_fourAxisLinearInterpolation", Name::method};
inline const Name _Motion_cwCircularInterpolation{"_Motion_cwCircularInterpolation", Name::method};
inline const Name _Motion_ccwCircularInterpolation{"_Motion_ccwCircularInterpolation", Name::method};
inline const Name _Motion_cwHelicalInterpolation{"_Motion_cwHelicalInterpolation", Name::method};
inline const Name _Motion_ccwHelicalInterpolation{"_Motion_ccwHelicalInterpolation", Name::method};
inline const Name _Motion_cwHelicalCalculation{"_Motion_cwHelicalCalculation", Name::method};
inline const Name _Motion_ccwHelicalCalculation{"_Motion_ccwHelicalCalculation", Name::method};
inline const Name _Motion_enableDeceleration{"_Motion_enableDeceleration", Name::method};
inline const Name _Motion_enableActionSYNC0{"_Motion_enableActionSYNC0", Name::method};
inline const Name _Motion_enableActionSYNC1{"_Motion_enableActionSYNC1", Name::method};
inline const Name _Motion_enableActionSYNC3{"_Motion_enableActionSYNC3", Name::method};
inline const Name _Motion_disableActionSYNC0{"_Motion_disableActionSYNC0", Name::method};
inline const Name _Motion_disableActionSYNC3{"_Motion_disableActionSYNC3", Name::method};
inline const Name _Motion_writeRR0{"_Motion_writeRR0", Name::method};
inline const Name _Motion_writeRR3{"_Motion_writeRR3", Name::method};
inline const Name _Motion_setInstantLimitStop{"_Motion_setInstantLimitStop", Name::method};

// motion API operations called through `self`
inline const Name Motion_getLogicalPosi{"Motion_getLogicalPosi", Name::method};
inline const Name _Motion_writeTargetPosition{"_Motion_writeTargetPosition", Name::method};
inline const Name _Motion_writeVelocity{"_Motion_writeVelocity", Name::method};
inline const Name _Motion_writeAcceleration{"_Motion_writeAcceleration", Name::method};
inline const Name _Motion_writeDriveMode{"_Motion_writeDriveMode", Name::method};
inline const Name _Motion_setAutoHome1{"_Motion_setAutoHome1", Name::method};
inline const Name _Motion_setAutoHome2{"_Motion_setAutoHome2", Name::method};
inline const Name _Motion_writeHomeSpeed{"_Motion_writeHomeSpeed", Name::method};
inline const Name _Motion_writeOffsetPosition{"_Motion_writeOffsetPosition", Name::method};
inline const Name _Motion_writeHelicalInterpolation{"_Motion_writeHelicalInterpolation", Name::method};
}  // namespace nm

// ---- arguments
inline py::object arg(const Call& c, const char* name) { return py::reinterpret_borrow<py::object>(c.arg(name)); }
// The library's type error unless `v` is an integer (True and False count), or also a float.
void need_int(py::handle v);
void need_number(py::handle v);
// The library's range error when `v` is below 0: speeds, accelerations and decelerations are magnitudes,
// refused before anything is sent.
void need_not_negative(py::handle v);
// The public preamble: the device port (slot conversion), then the port and axis checks.
py::object port_and_axis(const Call& c);
// The first speed of a ramp: int(sqrt(acceleration) * 1.1); a negative acceleration is the range error.
py::object initial_speed(py::handle acceleration);
// The number of an axis as an operation uses it: a bit of a chip word, and the exponent of the axis byte of
// a request (2 to the power of the axis, one byte). What a check (a script's, say) let through that is
// no integer, or no axis such a byte can name, is refused here, before anything is sent.
int axis_number(py::handle axis, const char* name);
// A copy of a Python integer or float with its bit `bit` read (0 or 1).
long bit_of(py::handle value, int bit);
// The output mode and direction of an axis written again as its record holds them.
Call::CallSelf setup_axis(Call& c, py::handle port, py::handle axis);
// kwargs {name: value} for a call through `self`.
py::dict kw(const char* name, py::handle value);

// ---- rows, each group in the motion API classes' definition order
extern const Row k_stop_rows[1];           // Motion_stop
extern const Row k_cfg_axis_move[1];       // Motion_cfgAxisMove
extern const Row k_cfg_bp_capture[2];      // Motion_cfgBreakPoint, Motion_cfgCapture
extern const Row k_cfg_circular[1];        // Motion_cfgCircularInterpo
extern const Row k_cfg_find_ref[1];        // Motion_cfgFindRef
extern const Row k_cfg_helical[1];         // Motion_cfgHelicalInterpo
extern const Row k_cfg_jerk[1];            // Motion_cfgJerkAndAccelMode
extern const Row k_cfg_linear[3];          // Motion_cfg2AxisLinearInterpo … Motion_cfg4AxisLinearInterpo
extern const Row k_enable_bp_capture[2];   // Motion_enableBreakPoint, Motion_enableCapture
extern const Row k_find_ref[1];            // Motion_findRef
extern const Row k_start_interpo[3];       // Motion_startCircularInterpo, …Helical…, …Linear…
extern const Row k_start_moves[2];         // Motion_startMultiAxisMove, Motion_startSingleAxisMove
extern const Row k_overrides[3];           // Motion_overrideAxisPosi, …Accel, …Velocity
extern const Row k_status_reads[3];        // Motion_getHomeStatus, …LimitStatus, …MoveStatus
extern const Row k_read_capture[1];        // Motion_readCapturePoint
extern const Row k_position_reads[4];      // Motion_getLogicalPosi, …EncoderPosi, Motion_checkRef, Motion_rstEncoderPosi
extern const Row k_auto_home[2];           // _Motion_setAutoHome1, _Motion_setAutoHome2
extern const Row k_move_writers_a[2];      // _Motion_writeAcceleration, _Motion_writeDriveMode
extern const Row k_helical_writer[1];      // _Motion_writeHelicalInterpolation
extern const Row k_home_writers[2];        // _Motion_writeHomeSpeed, _Motion_writeOffsetPosition
extern const Row k_move_writers_b[2];      // _Motion_writeTargetPosition, _Motion_writeVelocity

// The documentation texts of these public operations; null for any other name.
const char* moves_doc(const char* op, bool async);

}  // namespace vz::motion
