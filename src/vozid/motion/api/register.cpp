// The class statements of the motion API: the checks class and the records, then the motion modules.
#include "motion/api/register.h"

#include "motion/api/checks.h"
#include "motion/api/records.h"
#include "module/defs.h"

#include <string>

namespace vz {

void bind_motion_record_classes(py::dict ns) {
    using namespace motion;
    std::vector<FuncDef> based{
        {"__init__", "self", based_init},
        {"_checkMotionAxis", "self, axis, mode=True", check_axis},
    };
    constexpr Body k_enum_bodies[12] = {check_enum<0>, check_enum<1>, check_enum<2>,  check_enum<3>,
                                        check_enum<4>, check_enum<5>, check_enum<6>,  check_enum<7>,
                                        check_enum<8>, check_enum<9>, check_enum<10>, check_enum<11>};
    static std::string sigs[12];
    for (int i = 0; i < 12; ++i) {
        sigs[i] = std::string("self, ") + k_enum_checks[i].param;
        based.push_back({k_enum_checks[i].name, sigs[i].c_str(), k_enum_bodies[i]});
    }
    based.push_back({"_checkMotionPort", "self, port", check_port});
    based.push_back({"_getAxisHandle", "self, axis", get_axis_handle});
    based.push_back({"_Motion_convertIniIntToString", "self, key, value", convert_int_to_string});
    based.push_back({"_Motion_convertIniStringToInt", "self, key, label", convert_string_to_int});
    def_class(ns, {"MotionBased", {}, nullptr, based});
    def_class(ns, {"MotionLinearInterpolation", {}, nullptr, {{"__init__", "self", linear_init}}});
    def_class(ns, {"MotionCircularInterpolation", {}, nullptr, {{"__init__", "self", circular_init}}});
    def_class(ns, {"MotionHelicalInterpolation", {}, nullptr, {{"__init__", "self", helical_init}}});
    def_class(ns, {"MotionInifile", {}, nullptr, {{"__init__", "self", inifile_init}}});
    def_class(ns, {"MotionAxis", {}, nullptr, {{"__init__", "self", axis_init}}});
}

}  // namespace vz
