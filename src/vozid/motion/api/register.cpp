// The class statements of the motion API: the checks class and the records, then the motion modules.
#include "motion/api/register.h"

#include <deque>
#include <string>
#include <vector>

#include "motion/api/checks.h"
#include "motion/api/docs.h"
#include "motion/api/ops.h"
#include "motion/api/records.h"
#include "module/block.h"

namespace vz {
namespace {

using namespace motion;

const Row k_init[] = {plain("__init__", "motion_dict", module_init)};
const Row k_init_async[] = {plain("__init__", "motion_dict", module_init_async)};

// The operation groups in definition order; the moves, homing and interpolation rows join them at the
// places marked.
const std::span<const Row> k_groups[] = {
    k_cfg_file_rows, k_port_rows,
    // Motion_stop
    k_cfg_alarm_axis,
    // Motion_cfgAxisMove, Motion_cfgBreakPoint, Motion_cfgCapture, Motion_cfgCircularInterpo
    k_cfg_encoder,
    // Motion_cfgFindRef, Motion_cfgHelicalInterpo
    k_cfg_home_inposi,
    // Motion_cfgJerkAndAccelMode
    k_cfg_limit,
    // Motion_cfg2AxisLinearInterpo … Motion_rstEncoderPosi
    k_servo_rows, k_alarm_setters, k_send_all,
    // _Motion_setAutoHome1, _Motion_setAutoHome2
    k_mode_setters,
    // _Motion_writeAcceleration … _Motion_writeVelocity
};

// The groups with the documentation texts of the public operations filled in.
std::vector<std::span<const Row>> documented(std::span<const Row> init) {
    static std::deque<std::vector<Row>> kept;
    std::vector<std::span<const Row>> out{init};
    for (std::span<const Row> g : k_groups) {
        std::vector<Row>& rows = kept.emplace_back(g.begin(), g.end());
        for (Row& r : rows) {
            r.doc = motion_doc(r.name, false);
            r.async_doc = motion_doc(r.name, true);
        }
        out.push_back(rows);
    }
    return out;
}

}  // namespace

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

namespace vz {

void bind_motion_api_classes(py::dict ns) {
    register_classes(ns, {
        {"MotionModule_async", {"MotionDriver_async"}, nullptr, Form::Async, documented(k_init_async)},
        {"MotionModule", {"MotionDriver"}, nullptr, Form::Blocking, documented(k_init)},
    });
}

}  // namespace vz
