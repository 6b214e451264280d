// Registration of the motion API's checks class and records, and of the motion API classes.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// MotionBased, MotionLinearInterpolation, MotionCircularInterpolation, MotionHelicalInterpolation,
// MotionInifile, MotionAxis: the motion-controller stretch of the load before the two driver classes.
void bind_motion_record_classes(py::dict ns);
// MotionModule_async, MotionModule (needs MotionDriver_async and MotionDriver bound).
void bind_motion_api_classes(py::dict ns);

}  // namespace vz
