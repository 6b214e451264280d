// Registration of the analog output classes, called from the module's load.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// AOBased, AOModule_async, AOModule (needs Packet and Packet_async bound).
void bind_ao_classes(py::dict ns);

}  // namespace vz
