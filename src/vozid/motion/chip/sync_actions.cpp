// Enabling and disabling sets of the four synchronous actions of an axis, codes 0x81 to 0x9F: the low
// digit is the set (bit n: SYNCn), the high digit 8 enables and 9 disables.
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

using enum AxisByte;
using enum Data;

// The set of actions is part of the code itself, so a row takes only port and axis and its data
// form is Zero. The low digit counts from 1 to 15, leaving out the empty set, which gives 15
// enabling rows and 15 disabling ones. For example 0x8D has the low digit 13 = 8 + 4 + 1, bits 3,
// 2 and 0, and so enables SYNC0, SYNC2 and SYNC3; the same set is disabled by 0x9D, 0x10 higher.
// Name, code and digit must agree in each row, as nothing here derives one from another.
const ChipOp k_sync_actions_rows[] = {
    {"_Motion_enableActionSYNC0", "port, axis", "MOTION_81_SYNC0EN", Power, Zero},
    {"_Motion_enableActionSYNC1", "port, axis", "MOTION_82_SYNC1EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC1", "port, axis", "MOTION_83_SYNC01EN", Power, Zero},
    {"_Motion_enableActionSYNC2", "port, axis", "MOTION_84_SYNC2EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC2", "port, axis", "MOTION_85_SYNC02EN", Power, Zero},
    {"_Motion_enableActionSYNC1SYNC2", "port, axis", "MOTION_86_SYNC12EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC1SYNC2", "port, axis", "MOTION_87_SYNC012EN", Power, Zero},
    {"_Motion_enableActionSYNC3", "port, axis", "MOTION_88_SYNC3EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC3", "port, axis", "MOTION_89_SYNC03EN", Power, Zero},
    {"_Motion_enableActionSYNC1SYNC3", "port, axis", "MOTION_8A_SYNC13EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC1SYNC3", "port, axis", "MOTION_8B_SYNC013EN", Power, Zero},
    {"_Motion_enableActionSYNC2SYNC3", "port, axis", "MOTION_8C_SYNC23EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC2SYNC3", "port, axis", "MOTION_8D_SYNC023EN", Power, Zero},
    {"_Motion_enableActionSYNC1SYNC2SYNC3", "port, axis", "MOTION_8E_SYNC123EN", Power, Zero},
    {"_Motion_enableActionSYNC0SYNC1SYNC2SYNC3", "port, axis", "MOTION_8F_SYNC0123EN", Power, Zero},
    {"_Motion_disableActionSYNC0", "port, axis", "MOTION_91_SYNC0DIS", Power, Zero},
    {"_Motion_disableActionSYNC1", "port, axis", "MOTION_92_SYNC1DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC1", "port, axis", "MOTION_93_SYNC01DIS", Power, Zero},
    {"_Motion_disableActionSYNC2", "port, axis", "MOTION_94_SYNC2DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC2", "port, axis", "MOTION_95_SYNC02DIS", Power, Zero},
    {"_Motion_disableActionSYNC1SYNC2", "port, axis", "MOTION_96_SYNC12DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC1SYNC2", "port, axis", "MOTION_97_SYNC012DIS", Power, Zero},
    {"_Motion_disableActionSYNC3", "port, axis", "MOTION_98_SYNC3DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC3", "port, axis", "MOTION_99_SYNC03DIS", Power, Zero},
    {"_Motion_disableActionSYNC1SYNC3", "port, axis", "MOTION_9A_SYNC13DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC1SYNC3", "port, axis", "MOTION_9B_SYNC013DIS", Power, Zero},
    {"_Motion_disableActionSYNC2SYNC3", "port, axis", "MOTION_9C_SYNC23DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC2SYNC3", "port, axis", "MOTION_9D_SYNC023DIS", Power, Zero},
    {"_Motion_disableActionSYNC1SYNC2SYNC3", "port, axis", "MOTION_9E_SYNC123DIS", Power, Zero},
    {"_Motion_disableActionSYNC0SYNC1SYNC2SYNC3", "port, axis", "MOTION_9F_SYNC0123DIS", Power, Zero},
};

}  // namespace

// The registration walks this view after the commands and before the mode bits, and keeps a
// pointer to each row for the blocking and the coroutine method alike. The array behind it
// therefore has to stay in static storage; a temporary table would leave those pointers dangling.
const std::span<const ChipOp> k_sync_actions{k_sync_actions_rows};

}  // namespace vz::chip
