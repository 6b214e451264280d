// Registration of the digital I/O classes and of the relay classes, called from the module's load.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// DIOBased, DIOModule_async, DIOModule (needs Packet and Packet_async bound).
void bind_dio_classes(py::dict ns);
// RelayBased, RelayModule_async, RelayModule (bound later in the load, after DataLogger).
void bind_relay_classes(py::dict ns);

}  // namespace vz
