// Raw access to the chip's registers, codes 0xE0 to 0xFE: writes of WR0 to WR7, reads of RR0 to RR7
// (named `write…` although they only read), the I2C check and the resets.
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

using enum AxisByte;
using enum Data;

const ChipOp k_register_access_rows[] = {
    {"_Motion_writeWR0", "port, state", "MOTION_E0_WR0", None, U16},
    {"_Motion_writeWR1", "port, axis, state", "MOTION_E1_WR1", Power, U16},
    {"_Motion_writeWR2", "port, axis, state", "MOTION_E2_WR2", Power, U16},
    {"_Motion_writeWR3", "port, axis, state", "MOTION_E3_WR3", Power, U16},
    {"_Motion_writeWR4", "port, state", "MOTION_E4_WR4", None, U16},
    {"_Motion_writeWR5", "port, state", "MOTION_E5_WR5", None, U16},
    {"_Motion_writeWR6", "port, state", "MOTION_E6_WR6", None, U16},
    {"_Motion_writeWR7", "port, state", "MOTION_E7_WR7", None, U16},
    {"_Motion_writeRR0", "port", "MOTION_E8_RR0", None, Zero, Reply::U16},
    {"_Motion_writeRR1", "port, axis", "MOTION_E9_RR1", Power, Zero, Reply::U16},
    {"_Motion_writeRR2", "port, axis", "MOTION_EA_RR2", Power, Zero, Reply::U16},
    {"_Motion_writeRR3", "port, axis, page", "MOTION_EB_RR3", Power, Last, Reply::U16},
    {"_Motion_writeRR4", "port", "MOTION_EC_RR4", None, Zero, Reply::U16},
    {"_Motion_writeRR5", "port", "MOTION_ED_RR5", None, Zero, Reply::U16},
    {"_Motion_writeRR6", "port", "MOTION_EE_RR6", None, Zero, Reply::U16},
    {"_Motion_writeRR7", "port", "MOTION_EF_RR7", None, Zero, Reply::U16},
    {"_Motion_checkI2C", "port", "MOTION_FC_I2CCHK", None, Zero},
    {"_Motion_resetI2C", "port", "MOTION_FD_I2CRST", None, Zero},
    {"_Motion_resetHardware", "port", "MOTION_FE_HDRST", None, Zero},
    {"_Motion_reset", "port", "MOTION_FE_HDRST", None, Zero},
};

}  // namespace

const std::span<const ChipOp> k_register_access{k_register_access_rows};

}  // namespace vz::chip
