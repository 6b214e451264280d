// The class statements of the motion API: the checks class and the records, then the motion modules.
#include "motion/api/register.h"

#include <deque>
#include <string>
#include <vector>

#include "motion/api/checks.h"
#include "motion/api/docs.h"
#include "motion/api/moves.h"
#include "motion/api/ops.h"
#include "motion/api/records.h"
#include "module/block.h"

namespace vz {
namespace {

using namespace motion;

// Creates the Python classes of the motion API in two steps. The first defines the checks class
// and the plain record classes directly from function tables. The second registers the blocking
// and the async motion module from the same operation groups, each with its own constructor row
// and driver base. Before that, the groups are copied so that documentation texts can be filled
// in.
const Row k_init[] = {plain("__init__", "motion_dict", module_init)};
const Row k_init_async[] = {plain("__init__", "motion_dict", module_init_async)};

// The operation groups in definition order.
const std::span<const Row> k_groups[] = {
    k_cfg_file_rows, k_port_rows, k_stop_rows, k_cfg_alarm_axis,
    k_cfg_axis_move, k_cfg_bp_capture, k_cfg_circular, k_cfg_encoder,
    k_cfg_find_ref, k_cfg_helical, k_cfg_home_inposi, k_cfg_jerk, k_cfg_limit,
    k_cfg_linear, k_enable_bp_capture, k_find_ref, k_start_interpo, k_start_moves, k_overrides,
    k_status_reads, k_read_capture, k_position_reads,
    k_servo_rows, k_alarm_setters, k_send_all, k_auto_home, k_mode_setters,
    k_move_writers_a, k_helical_writer, k_home_writers, k_move_writers_b,
};

// The groups with the documentation texts of the public operations filled in.
std::vector<std::span<const Row>> documented(std::span<const Row> init) {
    // The spans given back point into these vectors, so they must live on after the call. A deque
    // keeps its elements in place as it grows, and each call appends a fresh set of copies.
    static std::deque<std::vector<Row>> kept;
    // The constructor row comes first and is passed on as it is, without a copy or a documentation
    // lookup.
    std::vector<std::span<const Row>> out{init};
    for (std::span<const Row> g : k_groups) {
        // The group tables are const, so the texts go into a copy.
        std::vector<Row>& rows = kept.emplace_back(g.begin(), g.end());
        for (Row& r : rows) {
            r.doc = motion_doc(r.name, false);
            r.async_doc = motion_doc(r.name, true);
        }
        // Taken once the rows are complete; adding to the vector later could reallocate it and
        // leave this span dangling.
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
    // A template argument must be a compile-time constant, so the loop below cannot form
    // check_enum<i> and picks from this table instead. Entry i has to match k_enum_checks[i],
    // which supplies the name and parameter.
    constexpr Body k_enum_bodies[12] = {check_enum<0>, check_enum<1>, check_enum<2>,  check_enum<3>,
                                        check_enum<4>, check_enum<5>, check_enum<6>,  check_enum<7>,
                                        check_enum<8>, check_enum<9>, check_enum<10>, check_enum<11>};
    // Static because the table entries take c_str() pointers into these strings, which stay valid
    // after this function returns.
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
    // Each class gets its own documented copy of the rows; the Form value and the base class tell
    // the two apart.
    register_classes(ns, {
        {"MotionModule_async", {"MotionDriver_async"}, nullptr, Form::Async, documented(k_init_async)},
        {"MotionModule", {"MotionDriver"}, nullptr, Form::Blocking, documented(k_init)},
    });
}

}  // namespace vz
