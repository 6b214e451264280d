// The class statements of the stepper drive.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// DriveBased, DriveModule and DriveModule_async, in this order.
void bind_drive_classes(py::dict ns);

}  // namespace vz
