// Registration of the temperature classes, called from the module's load.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// ThermalBased, then the three coroutine classes, then the three blocking ones (needs Packet and
// Packet_async bound).
void bind_thermal_classes(py::dict ns);

}  // namespace vz
