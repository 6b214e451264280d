// Axis-less interpolation parameters, GPIO and NOP, the mode words and synchronous-action settings,
// and the reads of current values, set values and mode registers, chip codes 0x19 to 0x48.
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

using enum AxisByte;
using enum Data;

// Covers both directions of chip_op: writes encode a value into d0 to d3 and return a status,
// while reads send zeros and decode the reply. Values follow the axis if there is one, so U16
// reads c[3] in a Power row but c[2] in a None row. State 0x1234 for _Motion_setMultiPurposeMode
// on axis 0 sends [port, code, 1, 0, 0, 0x12, 0x34]; 65537 wraps to 1. Reply kinds keep their
// Reply:: prefix because Data has enumerators of the same names, already brought in by the using
// line.
const ChipOp k_modes_and_reads_rows[] = {
    {"_Motion_setMaxInterpolationPoint", "port, point", "MOTION_19_TX", None, U32},
    {"_Motion_setHelicalRotationNumber", "port, helical_rotation_number", "MOTION_1A_HLN", None, U16},
    {"_Motion_setHelicalCalculation", "port, helical_calculation", "MOTION_1B_HLV", None, U32},
    {"_Motion_setGPIOValue", "port, axis, mask, value", "MOTION_1C_GPIO", Power, MaskValue},
    {"_Motion_NOP", "port, axis", "MOTION_1F_NOP", Power, Zero},
    {"_Motion_setMultiPurposeMode", "port, axis, state", "MOTION_20_MRM", Power, U16},
    // Sent to the axes of a mask with the chip's fixed PIO signal 1 word; `state` plays no part.
    {"_Motion_setPIOSignal1", "port, axis, state", "MOTION_21_P1M", Mask, Pio1},
    {"_Motion_setPIOSignal2", "port, axis, state", "MOTION_22_P2M", Power, U16},
    {"_Motion_setAutoHomeSearchMode1", "port, axis, state", "MOTION_23_H1M", Power, U16},
    {"_Motion_setAutoHomeSearchMode2", "port, axis, state", "MOTION_24_H2M", Power, U16},
    {"_Motion_setInputSignalFilterMode", "port, axis, state", "MOTION_25_FLM", Power, U16},
    {"_Motion_setSYNCAction0", "port, axis, state", "MOTION_26_S0M", Power, U16},
    {"_Motion_setSYNCAction1", "port, axis, state", "MOTION_27_S1M", Power, U16},
    {"_Motion_setSYNCAction2", "port, axis, state", "MOTION_28_S2M", Power, U16},
    {"_Motion_setSYNCAction3", "port, axis, state", "MOTION_29_S3M", Power, U16},
    {"_Motion_setInterpolationMode", "port, state", "MOTION_2A_IPM", None, U16},
    {"_Motion_getCurrentDriveSpeed", "port, axis", "MOTION_32_CV", Power, Zero, Reply::U32},
    {"_Motion_getCurrentAcceleration", "port, axis", "MOTION_33_CA", Power, Zero, Reply::U32},
    {"_Motion_getMultiPurposeRegister0", "port, axis", "MOTION_34_MR0", Power, Zero, Reply::I32},
    {"_Motion_getMultiPurposeRegister1", "port, axis", "MOTION_35_MR1", Power, Zero, Reply::I32},
    {"_Motion_getMultiPurposeRegister2", "port, axis", "MOTION_36_MR2", Power, Zero, Reply::I32},
    {"_Motion_getMultiPurposeRegister3", "port, axis", "MOTION_37_MR3", Power, Zero, Reply::I32},
    {"_Motion_getCurrentTimer", "port, axis", "MOTION_38_CT", Power, Zero, Reply::U32},
    {"_Motion_getMaxInterpolationPoint", "port, axis", "MOTION_39_TX", Power, Zero, Reply::U32},
    {"_Motion_getHelicalRotaionNumber", "port, axis", "MOTION_3A_CHLN", Power, Zero, Reply::U16},
    {"_Motion_getHelicalCalculation", "port", "MOTION_3B_HLV", None, Zero, Reply::U32},
    {"_Motion_getWR1", "port, axis", "MOTION_3D_WR1", Power, Zero, Reply::U16},
    {"_Motion_getWR2", "port, axis", "MOTION_3E_WR2", Power, Zero, Reply::U16},
    {"_Motion_getWR3", "port, axis", "MOTION_3F_WR3", Power, Zero, Reply::U16},
    {"_Motion_getMultiPurposeRegisterMode", "port, axis", "MOTION_40_MRM", Power, Zero, Reply::U16},
    {"_Motion_getPIOSignal1", "port, axis", "MOTION_41_P1M", Power, Zero, Reply::U16},
    {"_Motion_getPIOSignal2", "port, axis", "MOTION_42_P2M", Power, Zero, Reply::U16},
    {"_Motion_getAcceleration", "port, axis", "MOTION_43_AC", Power, Zero, Reply::U32},
    {"_Motion_getInitialSpeed", "port, axis", "MOTION_44_SV", Power, Zero, Reply::U32},
    {"_Motion_getDriveSpeed", "port, axis", "MOTION_45_DV", Power, Zero, Reply::U32},
    {"_Motion_getDrivePulseNumberPoint", "port, axis", "MOTION_46_TP", Power, Zero, Reply::U32},
    {"_Motion_getGeneralPurposeInput", "port, axis", "MOTION_48_UI", Power, Zero, Reply::U32},
};

}  // namespace

// The reply kind in a row decides how the same bytes read: FF FF FF FE from byte 3 is -2 as I32
// and 4294967294 as U32, so changing it changes results without any error. U32 and I32 take bytes
// 3 to 6 and U16 takes bytes 5 and 6, so each of these reads needs a reply of exactly seven bytes;
// a longer one raises struct.error. The span only views the rows, which live as long as the
// program.
const std::span<const ChipOp> k_modes_and_reads{k_modes_and_reads_rows};

}  // namespace vz::chip
