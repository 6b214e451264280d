// The class statements of the two chip drivers: the constructor, then every table of chip operations
// in definition order; the blocking class takes `timeout=3` last, the coroutine class `_async` names.
#include "motion/chip/register.h"

#include <vector>

#include "motion/chip/chip_op.h"

namespace vz {
namespace {

using namespace chip;

// The records a driver object carries; the motion API fills them in.
const Name k_axis_record{"MotionAxis"};
const Name k_linear_record{"MotionLinearInterpolation"};
const Name k_circular_record{"MotionCircularInterpolation"};
const Name k_helical_record{"MotionHelicalInterpolation"};
const Name k_ini_record{"MotionInifile"};

py::object driver_init(Args& a) {
    Self self = a.self();
    for (const char* attr : {"axis_1", "axis_2", "axis_3", "axis_4"}) self.attr(attr) = a.global(k_axis_record)();
    self.attr("linear_interpo") = a.global(k_linear_record)();
    self.attr("circular_interpo") = a.global(k_circular_record)();
    self.attr("helical_interpo") = a.global(k_helical_record)();
    self.attr("motion_ini") = a.global(k_ini_record)();
    return py::none();
}

const Row k_init[] = {{"__init__", "", nullptr, nullptr, nullptr, 0, nullptr, driver_init}};

}  // namespace

void bind_motion_driver_classes(py::dict ns) {
    // Every chip operation is the one body with its row as data; the rows only live on in the members.
    std::vector<Row> ops;
    for (auto group : {k_param_writes, k_modes_and_reads, k_commands, k_sync_actions, k_mode_bits, k_register_access})
        for (const ChipOp& o : group) ops.push_back({o.name, o.params, chip_op, &o, o.doc, 0, nullptr, nullptr, o.async_doc});
    register_classes(ns, {
        {"MotionDriver_async", {"Packet_async", "MotionBased"}, nullptr, Form::Async, {k_init, ops}},
        {"MotionDriver", {"Packet", "MotionBased"}, nullptr, Form::Blocking, {k_init, ops}},
    });
}

}  // namespace vz
