// Registration of the analog input classes, called from the module's load.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// AIBased, AI24BitModule_async, AIModule_async, AI24BitModule, AIModule (needs Packet and Packet_async).
void bind_ai_classes(py::dict ns);

}  // namespace vz
