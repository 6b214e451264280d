// The parameter registers of one axis, chip codes 0x00 to 0x18: ramps, speeds, points, counters,
// limits, multi-purpose registers, home-search speed, speed step, timer and split pulse.
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

using enum AxisByte;
using enum Data;

// The documentation of the logical-position write; the coroutine's differs in its first line.
#define VZ_LOGICAL_POSI_DOC(summary)                                             \
    "\n        " summary "\n"                                                   \
    "\n"                                                                        \
    "        Parameters\n"                                                      \
    "        ----------\n"                                                      \
    "        port : int\n"                                                      \
    "            Port number.\n"                                                \
    "            See the table of available ports of the different ZEL devices.\n" \
    "        axis : {0, 1, 2, 3}\n"                                             \
    "            Axis selector.\n"                                              \
    "        counter : int\n"                                                   \
    "            The number of counter.\n"                                      \
    "\n"                                                                        \
    "        Returns\n"                                                         \
    "        -------\n"                                                         \
    "        status : int\n"                                                    \
    "            Return 0 if executed successfully; return error code otherwise.\n" \
    "            See the table of error messages.\n"                            \
    "        "
// The macro joins adjacent string literals at compile time, so the summary passed to it must
// itself be a literal. The result has static storage, which lets the row below and the class
// records built from it hold plain pointers to the text.
constexpr const char* k_logical_posi_doc = VZ_LOGICAL_POSI_DOC("Set logical position for an axis.");
// Differs from the blocking text only in the summary, so a change to the parameter or return
// description belongs in the macro and reaches both forms. The registration hands this pointer on
// as the row's async_doc, beside doc.
constexpr const char* k_logical_posi_async_doc =
    VZ_LOGICAL_POSI_DOC("Set logical position for an axis with async mode.");
#undef VZ_LOGICAL_POSI_DOC

// Each row gives the Python name, the parameter list, the chip code, how the axis is sent and the
// form of the data. The fields are positional: a row may stop early and leave the rest to their
// defaults, but one that sets the texts must also spell out the reply and the flag before them.
// The 25 rows run in code order without a gap, the digits in the code name being hexadecimal, so
// MOTION_18 is the row at index 24. Signed forms serve positions and offsets, which can be
// negative; TwoU16 goes with the one row that has two values after the axis.
const ChipOp k_param_writes_rows[] = {
    {"_Motion_setAccelerationJerk", "port, axis, jerk", "MOTION_00_JK", Power, U32},
    {"_Motion_setDecelerationJerk", "port, axis, jerk", "MOTION_01_DJ", Power, U32},
    {"_Motion_setAcceleration", "port, axis, acceleration", "MOTION_02_AC", Power, U32},
    {"_Motion_setDeceleration", "port, axis, deceleration", "MOTION_03_DC", Power, U32},
    {"_Motion_setInitialSpeed", "port, axis, speed", "MOTION_04_SV", Power, U32},
    {"_Motion_setDriveSpeed", "port, axis, speed", "MOTION_05_DV", Power, U32},
    {"_Motion_setDrivePositionFinishPoint", "port, axis, point", "MOTION_06_TP", Power, I32},
    {"_Motion_setManualDecelerationPoint", "port, axis, point", "MOTION_07_DP", Power, U32},
    {"_Motion_setCircularCenterPoint", "port, axis, point", "MOTION_08_CP", Power, I32},
    // The one public chip operation; like every public motion operation it takes a slot number on Tizo.
    {"Motion_setLogicalPosi", "port, axis, counter", "MOTION_09_LP", Power, I32, Reply::Status, true,
     k_logical_posi_doc, k_logical_posi_async_doc},
    {"_Motion_setRealPositionCounter", "port, axis, counter", "MOTION_0A_RP", Power, I32},
    {"_Motion_setSoftwareLimitP", "port, axis, position", "MOTION_0B_SP", Power, I32},
    {"_Motion_setSoftwareLimitM", "port, axis, position", "MOTION_0C_SM", Power, I32},
    {"_Motion_setAccelerationCounterOffset", "port, axis, offset", "MOTION_0D_AO", Power, I16},
    {"_Motion_setLogicalCounterMaxValue", "port, axis, value", "MOTION_0E_LX", Power, U32},
    {"_Motion_setRealCounterMaxValue", "port, axis, value", "MOTION_0F_RX", Power, U32},
    {"_Motion_setMultiPurposeRegister0", "port, axis, position", "MOTION_10_MR0", Power, I32},
    {"_Motion_setMultiPurposeRegister1", "port, axis, register", "MOTION_11_MR1", Power, I32},
    {"_Motion_setMultiPurposeRegister2", "port, axis, register", "MOTION_12_MR2", Power, I32},
    {"_Motion_setMultiPurposeRegister3", "port, axis, register", "MOTION_13_MR3", Power, I32},
    {"_Motion_setHomeSearchSpeed", "port, axis, speed", "MOTION_14_HV", Power, U32},
    {"_Motion_setIncreasingOrDecreasingSpeed", "port, axis, speed", "MOTION_15_IV", Power, U32},
    {"_Motion_setTimer", "port, axis, timer", "MOTION_16_TM", Power, U32},
    {"_Motion_splitPulse1", "port, axis, pulse_width, pulse_period", "MOTION_17_SP1", Power, TwoU16},
    // The pulse count has a register of its own; the timer's code would overwrite the timer value.
    {"_Motion_splitPulse2", "port, axis, pulse_number", "MOTION_18_SP2", Power, U16},
};

}  // namespace

// A view of the array, not a copy: the registration stores the address of each row as the data of
// its method, so the array must live as long as the classes do and its rows must not move. The
// length is taken from the array, so a row added above is registered in both driver classes
// without another change.
const std::span<const ChipOp> k_param_writes{k_param_writes_rows};

}  // namespace vz::chip
