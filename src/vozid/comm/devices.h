// Registration of the device classes.
#pragma once
#include "module/defs.h"

namespace vz {
// Device, USBDevice, NetworkDevice, BroadcastDevice, ETHDevice, WifiDevice.
void bind_device_classes(py::dict ns);
}  // namespace vz
