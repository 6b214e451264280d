// Registration of the device classes.
#pragma once
#include "module/defs.h"

namespace vz {
// Device, USBDevice, NetworkDevice, BroadcastDevice, ETHDevice, WifiDevice.
void bind_device_classes(py::dict ns);

// Raises the object's connection error (USBConnectionError on a USB device, else
// NetworkConnectionError) saying that it is closed, or that it is not connected.
[[noreturn]] void raise_not_open(py::handle self, bool closed);
}  // namespace vz
