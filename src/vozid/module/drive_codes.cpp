// Register addresses of the stepper-driver chip, named SVQK_<address>_<register>.
#include "module/const_table.h"
#include "module/steps.h"

namespace vz {
namespace {

// The value of each name is its two hexadecimal digits. Address 0x2E is spelled SQVK: that is
// the name scripts know it by, and there is no SVQK spelling of it.
const char* const k_drive_registers[] = {
    "SVQK_00_GCONF", "SVQK_01_GSTAT", "SVQK_02_IFCNT", "SVQK_03_SLAVECONF", "SVQK_04_INP_OUT",
    "SVQK_05_X_COMPARE", "SVQK_06_OTP_PROG", "SVQK_0A_DRV_CONF", "SVQK_0B_GLOBAL_SCALER",
    "SVQK_10_IHOLD_IRUN", "SVQK_11_TPOWERDOWN", "SVQK_12_TSTEP", "SVQK_13_TPWMTHRS",
    "SVQK_14_TCOOLTHRS", "SVQK_15_THIGH", "SVQK_20_RAMPMODE", "SVQK_21_XACTUAL", "SVQK_22_VACTUAL",
    "SVQK_23_VSTART", "SVQK_24_A1", "SVQK_25_V1", "SVQK_26_AMAX", "SVQK_27_VMAX", "SVQK_28_DMAX",
    "SVQK_29_TVMAX", "SVQK_2A_D1", "SVQK_2B_VSTOP", "SVQK_2C_TZEROWAIT", "SVQK_2D_XTARGET",
    "SQVK_2E_V2", "SVQK_2F_A2", "SVQK_30_D2", "SVQK_31_AACTUAL", "SVQK_33_VDCMIN", "SVQK_34_SWMODE",
    "SVQK_35_RAMPSTAT", "SVQK_36_XLATCH", "SVQK_38_ENCMODE", "SVQK_39_XENC", "SVQK_3A_ENC_CONST",
    "SVQK_3B_ENC_STATUS", "SVQK_3C_ENC_LATCH", "SVQK_3D_ENC_DEVIATION", "SVQK_50_ADC_VSUPPLY_AIN",
    "SVQK_51_ADC_TEMP", "SVQK_52_OTW_OV_VTH", "SVQK_60_MSLUT0", "SVQK_61_MSLUT1", "SVQK_62_MSLUT2",
    "SVQK_63_MSLUT3", "SVQK_64_MSLUT4", "SVQK_65_MSLUT5", "SVQK_66_MSLUT6", "SVQK_67_MSLUT7",
    "SVQK_68_MSLUTSEL", "SVQK_69_MSLUTSTART", "SVQK_6A_MSCNT", "SVQK_6B_MSCURACT",
    "SVQK_6C_CHOPCONF", "SVQK_6D_COOLCONF", "SVQK_6E_DCCTRL", "SVQK_6F_DRVSTATUS",
    "SVQK_70_PWMCONF", "SVQK_71_PWMSCALE", "SVQK_72_PWM_AUTO", "SVQK_74_SG4_THRS",
    "SVQK_75_SG4_RESULT", "SVQK_76_SG4_IND",
};
constexpr size_t k_drive_digits_at = 5;  // after "SVQK_"

}  // namespace

void bind_drive_register_codes(py::dict ns) { bind_hex_named(ns, k_drive_registers, k_drive_digits_at); }

}  // namespace vz
