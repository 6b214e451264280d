// Registration of the motion-controller chip driver classes.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// MotionDriver_async, then MotionDriver: the constructor and the 182 chip operations in both forms.
// MotionBased and the motion records are bound before.
void bind_motion_driver_classes(py::dict ns);

}  // namespace vz
