// Registration of the network device classes.
#pragma once
#include "module/defs.h"

namespace vz {
// NetworkDevice, BroadcastDevice, ETHDevice, WifiDevice, after Device (bind_device_classes calls it).
void bind_network_device_classes(py::dict ns);
}  // namespace vz
