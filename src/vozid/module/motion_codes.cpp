// Codes of the motion-controller chip, named MOTION_<code>_<mnemonic>, bound after MOTION's second binding.
#include "module/const_table.h"
#include "module/steps.h"

#include <cstdio>

namespace vz {
namespace {

// The value of each name is its two hexadecimal digits; the chip's codes share small numbers
// with the device command codes without relation (MOTION_D0_MANLD is 208, as is MOTION).
constexpr size_t k_motion_digits_at = 7;  // after "MOTION_"

// Parameter writes, mode writes, register reads and commands, in binding order. NOP closes the
// commands although its code is lower than theirs.
const char* const k_before_sync[] = {
    "MOTION_00_JK", "MOTION_01_DJ", "MOTION_02_AC", "MOTION_03_DC", "MOTION_04_SV", "MOTION_05_DV",
    "MOTION_06_TP", "MOTION_07_DP", "MOTION_08_CP", "MOTION_09_LP", "MOTION_0A_RP", "MOTION_0B_SP",
    "MOTION_0C_SM", "MOTION_0D_AO", "MOTION_0E_LX", "MOTION_0F_RX", "MOTION_10_MR0", "MOTION_11_MR1",
    "MOTION_12_MR2", "MOTION_13_MR3", "MOTION_14_HV", "MOTION_15_IV", "MOTION_16_TM",
    "MOTION_17_SP1", "MOTION_18_SP2", "MOTION_19_TX", "MOTION_1A_HLN", "MOTION_1B_HLV",

    "MOTION_20_MRM", "MOTION_21_P1M", "MOTION_22_P2M", "MOTION_23_H1M", "MOTION_24_H2M",
    "MOTION_25_FLM", "MOTION_26_S0M", "MOTION_27_S1M", "MOTION_28_S2M", "MOTION_29_S3M",
    "MOTION_2A_IPM",

    "MOTION_30_LP", "MOTION_31_RP", "MOTION_32_CV", "MOTION_33_CA", "MOTION_34_MR0",
    "MOTION_35_MR1", "MOTION_36_MR2", "MOTION_37_MR3", "MOTION_38_CT", "MOTION_39_TX",
    "MOTION_3A_CHLN", "MOTION_3B_HLV", "MOTION_3D_WR1", "MOTION_3E_WR2", "MOTION_3F_WR3",
    "MOTION_40_MRM", "MOTION_41_P1M", "MOTION_42_P2M", "MOTION_43_AC", "MOTION_44_SV",
    "MOTION_45_DV", "MOTION_46_TP", "MOTION_47_SP1", "MOTION_48_UI",

    "MOTION_50_DRVRL", "MOTION_51_DRVNR", "MOTION_52_DRVVP", "MOTION_53_DRVVM", "MOTION_54_DRVAB",
    "MOTION_56_DRVSBRK", "MOTION_57_DRVFBRK", "MOTION_58_DIRCP", "MOTION_59_DIRCM",
    "MOTION_5A_HMSRC", "MOTION_60_LHK1", "MOTION_61_LHK2", "MOTION_62_LHK3", "MOTION_63_LHK4",
    "MOTION_64_CHKCW", "MOTION_65_CHKCCW", "MOTION_66_BHK2", "MOTION_67_BHK3", "MOTION_68_BHK4",
    "MOTION_69_HLCW", "MOTION_6A_HLCCW", "MOTION_6B_HLPCW", "MOTION_6C_HLPCCW", "MOTION_6D_DECEN",
    "MOTION_6E_DECDIS", "MOTION_6F_CLRSTEP", "MOTION_70_VINC", "MOTION_71_VDEC", "MOTION_72_DCC",
    "MOTION_73_TMSTA", "MOTION_74_TMSTP", "MOTION_75_SPSTA", "MOTION_76_SPSTP", "MOTION_77_DHOLD",
    "MOTION_78_DFREE", "MOTION_79_R2CLR", "MOTION_7A_RR3P0", "MOTION_7B_RR3P1", "MOTION_7C_MFPC",
    "MOTION_1F_NOP",
};

// Synchronous actions: the high digit is the action, the low digit the bit set of the action
// sets 0 to 3 that it applies to, and the mnemonic spells the same sets.
struct SyncAction {
    int high;
    const char* suffix;
};
const SyncAction k_sync_actions[] = {{0x8, "EN"}, {0x9, "DIS"}, {0xA, "ACT"}};

// Mode bits, raw register access, GPIO, bus check and resets; GPIO comes after the register
// codes although its code is lower.
const char* const k_after_sync[] = {
    "MOTION_C0_SP0L", "MOTION_C1_SP0E", "MOTION_C2_SP1L", "MOTION_C3_SP1E", "MOTION_C4_SP2L",
    "MOTION_C5_SP2E", "MOTION_C6_INPL", "MOTION_C7_INPE", "MOTION_C8_ALML", "MOTION_C9_ALME",
    "MOTION_CA_HLML", "MOTION_CB_HLME", "MOTION_CC_HLMM", "MOTION_CD_SLME", "MOTION_CE_SLMO",
    "MOTION_CF_SLMM", "MOTION_D0_MANLD", "MOTION_D1_DSNDE", "MOTION_D2_SACC", "MOTION_D3_DPMD0",
    "MOTION_D4_DPMD1", "MOTION_D5_DPL", "MOTION_D6_DIRL", "MOTION_D7_DPINV", "MOTION_D8_PIMD0",
    "MOTION_D9_PIMD1", "MOTION_DA_PIL", "MOTION_DB_PIINV", "MOTION_DC_LMINV", "MOTION_DD_AVTRI",
    "MOTION_DE_TMMD",

    "MOTION_E0_WR0", "MOTION_E1_WR1", "MOTION_E2_WR2", "MOTION_E3_WR3", "MOTION_E4_WR4",
    "MOTION_E5_WR5", "MOTION_E6_WR6", "MOTION_E7_WR7", "MOTION_E8_RR0", "MOTION_E9_RR1",
    "MOTION_EA_RR2", "MOTION_EB_RR3", "MOTION_EC_RR4", "MOTION_ED_RR5", "MOTION_EE_RR6",
    "MOTION_EF_RR7",

    "MOTION_1C_GPIO",

    "MOTION_FC_I2CCHK", "MOTION_FD_I2CRST", "MOTION_FE_HDRST",
};

void bind_sync_actions(py::dict ns) {
    for (const SyncAction& action : k_sync_actions) {
        for (int sets = 1; sets <= 0xF; ++sets) {
            int code = action.high << 4 | sets;
            char name[32];
            int n = std::snprintf(name, sizeof name, "MOTION_%02X_SYNC", code);
            for (int set = 0; set < 4; ++set)
                if (sets >> set & 1) name[n++] = char('0' + set);
            std::snprintf(name + n, sizeof name - n, "%s", action.suffix);
            ns[name] = py::int_(code);
        }
    }
}

}  // namespace

void bind_motion_chip_codes(py::dict ns) {
    // MOTION is bound a second time here with its own value; it keeps its first place.
    const Constant connector[] = {{"MOTION", 0xD0}, {"SET_CONNECTOR_MOTION", 0xD1}};
    bind_constants(ns, connector);
    bind_hex_named(ns, k_before_sync, k_motion_digits_at);
    bind_sync_actions(ns);
    bind_hex_named(ns, k_after_sync, k_motion_digits_at);
}

}  // namespace vz
