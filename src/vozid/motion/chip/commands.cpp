// The chip's commands, codes 0x50 to 0x7C: driving and stops, interpolation starts, speed steps,
// timer, split pulse, held and released driving starts, error clearing and read-register pages.
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

using enum AxisByte;
using enum Data;

// Turns each chip command into one row of data that chip_op runs, so a command needs no function
// of its own. A row sends four zero data bytes and leaves the reply at its default, Status, so the
// caller gets reply byte 6 through the firmware status mapping. Power rows take an axis number:
// _Motion_decelerateStop on axis 2 sends [port, code, 4, 0, 0, 0, 0]. None rows have no axis
// parameter and send 0 there. The Checked row takes a ready mask, so 3 stays 3, where Power would
// make it 8. Parameter text and axis kind must change together, because request() reads arguments
// by position.
const ChipOp k_commands_rows[] = {
    {"_Motion_relativePositionDriving", "port, axis", "MOTION_50_DRVRL", Power, Zero},
    {"_Motion_counterRelativePositionDriving", "port, axis", "MOTION_51_DRVNR", Power, Zero},
    {"_Motion_positiveDirContinuousPlusDriving", "port, axis", "MOTION_52_DRVVP", Power, Zero},
    {"_Motion_negativeDirContinuousPlusDriving", "port, axis", "MOTION_53_DRVVM", Power, Zero},
    {"_Motion_absolutePositionDriving", "port, axis", "MOTION_54_DRVAB", Power, Zero},
    {"_Motion_decelerateStop", "port, axis", "MOTION_56_DRVSBRK", Power, Zero},
    {"_Motion_instantStop", "port, axis", "MOTION_57_DRVFBRK", Power, Zero},
    {"_Motion_dirSignalPositiveSetting", "port, axis", "MOTION_58_DIRCP", Power, Zero},
    {"_Motion_dirSignalNegativeSetting", "port, axis", "MOTION_59_DIRCM", Power, Zero},
    {"_Motion_autoHomeSearch", "port, axis", "MOTION_5A_HMSRC", Power, Zero},
    {"_Motion_oneAxisLinearInterpolation", "port", "MOTION_60_LHK1", None, Zero},
    {"_Motion_twoAxisLinearInterpolation", "port", "MOTION_61_LHK2", None, Zero},
    {"_Motion_threeAxisLinearInterpolation", "port", "MOTION_62_LHK3", None, Zero},
    {"_Motion_fourAxisLinearInterpolation", "port", "MOTION_63_LHK4", None, Zero},
    {"_Motion_cwCircularInterpolation", "port", "MOTION_64_CHKCW", None, Zero},
    {"_Motion_ccwCircularInterpolation", "port", "MOTION_65_CHKCCW", None, Zero},
    {"_Motion_twoAxisPatternPolation", "port", "MOTION_66_BHK2", None, Zero},
    {"_Motion_threeAxisPatternPolation", "port", "MOTION_67_BHK3", None, Zero},
    {"_Motion_fourAxisPatternPolation", "port", "MOTION_68_BHK4", None, Zero},
    {"_Motion_cwHelicalInterpolation", "port", "MOTION_69_HLCW", None, Zero},
    {"_Motion_ccwHelicalInterpolation", "port", "MOTION_6A_HLCCW", None, Zero},
    {"_Motion_cwHelicalCalculation", "port", "MOTION_6B_HLPCW", None, Zero},
    {"_Motion_ccwHelicalCalculation", "port", "MOTION_6C_HLPCCW", None, Zero},
    {"_Motion_enableDeceleration", "port", "MOTION_6D_DECEN", None, Zero},
    {"_Motion_disableDeceleration", "port", "MOTION_6E_DECDIS", None, Zero},
    {"_Motion_interruptSingleStepInterpolation", "port", "MOTION_6F_CLRSTEP", None, Zero},
    {"_Motion_increaseSpeed", "port, axis", "MOTION_70_VINC", Power, Zero},
    {"_Motion_decreaseSpeed", "port, axis", "MOTION_71_VDEC", Power, Zero},
    {"_Motion_clearDeviationCounterSpeed", "port, axis", "MOTION_72_DCC", Power, Zero},
    {"_Motion_startTimer", "port, axis", "MOTION_73_TMSTA", Power, Zero},
    {"_Motion_stopTimer", "port, axis", "MOTION_74_TMSTP", Power, Zero},
    {"_Motion_startSplitPulse", "port, axis", "MOTION_75_SPSTA", Power, Zero},
    {"_Motion_stopSplitPulse", "port, axis", "MOTION_76_SPSTP", Power, Zero},
    {"_Motion_holdDrivingStart", "port, axis", "MOTION_77_DHOLD", Power, Zero},
    // Releases every held axis of a mask at once.
    {"_Motion_releaseDrivingStart", "port, axis", "MOTION_78_DFREE", Checked, Zero},
    {"_Motion_clearErrorStatus", "port, axis", "MOTION_79_R2CLR", Power, Zero},
    {"_Motion_displayRR3PageZero", "port, axis", "MOTION_7A_RR3P0", Power, Zero},
    {"_Motion_displayRR3PageOne", "port, axis", "MOTION_7B_RR3P1", Power, Zero},
    {"_Motion_clearMaxFinishPoint", "port, axis", "MOTION_7C_MFPC", Power, Zero},
};

}  // namespace

// The extern declaration in chip_op.h gives this const object external linkage; without it, a
// const at namespace scope would be private to this source. The span owns nothing and only points
// at the rows. They have static storage, which matters because chip_op keeps a reference to its
// row across the co_await and reads the reply kind from it afterwards. The length comes from the
// array, so an added row is included without a count to edit.
const std::span<const ChipOp> k_commands{k_commands_rows};

}  // namespace vz::chip
