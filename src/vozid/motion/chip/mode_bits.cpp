// The single mode bits of an axis, codes 0xC0 to 0xDE; the bit's new state travels unchanged in d3.
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

using enum AxisByte;
using enum Data;

// Shared by the whole table because request() finds arguments by position: port is c[1], Power
// consumes c[2] as the axis number and Last takes c[3] as the state. Another order here would put
// the state into the axis power in every row.
constexpr const char* k_params = "port, axis, on_state";

// Switches one mode bit of one axis per request, with the code choosing the bit and the last data
// byte carrying its state. _Motion_enableInposition on axis 1 with on_state 1 sends [port, code,
// 2, 0, 0, 0, 1]. No register is read first, so the row needs no read-change-write, and chip_op
// stores nothing in the axis record. Last appends on_state as the object it is, without the
// integer conversion that put() gives the wider fields. The result is the firmware status, not the
// bit's earlier state.
const ChipOp k_mode_bits_rows[] = {
    {"_Motion_setLogicalLevelDrivingStop0", k_params, "MOTION_C0_SP0L", Power, Last},
    {"_Motion_enableDrivingStop0", k_params, "MOTION_C1_SP0E", Power, Last},
    {"_Motion_setLogicalLevelDrivingStop1", k_params, "MOTION_C2_SP1L", Power, Last},
    {"_Motion_enableDrivingStop1", k_params, "MOTION_C3_SP1E", Power, Last},
    {"_Motion_setLogicalLevelDrivingStop2", k_params, "MOTION_C4_SP2L", Power, Last},
    {"_Motion_enableDrivingStop2", k_params, "MOTION_C5_SP2E", Power, Last},
    {"_Motion_setLogicalLevelInposition", k_params, "MOTION_C6_INPL", Power, Last},
    {"_Motion_enableInposition", k_params, "MOTION_C7_INPE", Power, Last},
    {"_Motion_setLogicalLevelServoAlarm", k_params, "MOTION_C8_ALML", Power, Last},
    {"_Motion_enableServoAlarm", k_params, "MOTION_C9_ALME", Power, Last},
    {"_Motion_setLogicalLevelHardwareLimit", k_params, "MOTION_CA_HLML", Power, Last},
    {"_Motion_enableHardwareLimit", k_params, "MOTION_CB_HLME", Power, Last},
    {"_Motion_enableDeceleratingStopHardwareLimitOn", k_params, "MOTION_CC_HLMM", Power, Last},
    {"_Motion_enableSoftwareLimit", k_params, "MOTION_CD_SLME", Power, Last},
    {"_Motion_enableRealPosiCounterSoftwareLimitOn", k_params, "MOTION_CE_SLMO", Power, Last},
    {"_Motion_enableInstantStopSoftwareLimitOn", k_params, "MOTION_CF_SLMM", Power, Last},
    {"_Motion_enableManualDeceleration", k_params, "MOTION_D0_MANLD", Power, Last},
    {"_Motion_enableAsymmetricAccelerationDeceleration", k_params, "MOTION_D1_DSNDE", Power, Last},
    {"_Motion_enableScurveDriving", k_params, "MOTION_D2_SACC", Power, Last},
    {"_Motion_setPulseModeBit0", k_params, "MOTION_D3_DPMD0", Power, Last},
    {"_Motion_setPulseModeBit1", k_params, "MOTION_D4_DPMD1", Power, Last},
    {"_Motion_setLogicalLevelOfDrivingPulse", k_params, "MOTION_D5_DPL", Power, Last},
    {"_Motion_setLogicalLevelOfOnePulse", k_params, "MOTION_D6_DIRL", Power, Last},
    {"_Motion_enablePMPPPinInversion", k_params, "MOTION_D7_DPINV", Power, Last},
    {"_Motion_setEncoderPulseInputBit0", k_params, "MOTION_D8_PIMD0", Power, Last},
    {"_Motion_setEncoderPulseInputBit1", k_params, "MOTION_D9_PIMD1", Power, Last},
    {"_Motion_setLogicalLevelOfEncoderInputSignal", k_params, "MOTION_DA_PIL", Power, Last},
    {"_Motion_enableECA_ECBPinInversion", k_params, "MOTION_DB_PIINV", Power, Last},
    {"_Motion_enableLMTP_LMTMPinInversion", k_params, "MOTION_DC_LMINV", Power, Last},
    {"_Motion_disableTriangleFormPrevention", k_params, "MOTION_DD_AVTRI", Power, Last},
    {"_Motion_enableRepeatTimer", k_params, "MOTION_DE_TMMD", Power, Last},
};

}  // namespace

// Points at the static rows without copying them, and takes its length from the array. Rows stand
// in the definition order of the driver classes, so a new one belongs at its place in that order.
const std::span<const ChipOp> k_mode_bits{k_mode_bits_rows};

}  // namespace vz::chip
