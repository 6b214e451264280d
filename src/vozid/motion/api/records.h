// The settings records of the motion API: the axis record, the three interpolation records and the
// label tables of the configuration file, as their constructors fill them.
#pragma once
#include "module/defs.h"

namespace vz::motion {

// The class bodies' constructors.
py::object axis_init(Args& a);
py::object linear_init(Args& a);
py::object circular_init(Args& a);
py::object helical_init(Args& a);
py::object inifile_init(Args& a);

// The 22 keys of an axis record's motion_dict, in record (and file) order.
extern const char* const k_axis_keys[22];
constexpr const char* k_approach_key = "Approach Velocity Percent";
constexpr const char* k_offset_key = "Offset Position";

}  // namespace vz::motion
