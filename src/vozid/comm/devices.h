// Registration of the device classes.
#pragma once
#include "module/defs.h"
#include "vozid/comm/native/link_epochs.h"

namespace vz {
// Device, USBDevice, NetworkDevice, BroadcastDevice, ETHDevice, WifiDevice.
void bind_device_classes(py::dict ns);

// Raises the object's connection error (USBConnectionError on a USB device, else
// NetworkConnectionError) saying that it is closed, or that it is not connected.
[[noreturn]] void raise_not_open(Self self, bool closed);
// The not-connected error of a USB device (`usb`) or of any other.
[[noreturn]] void raise_not_connected(bool usb);
// The closed error of a USB device (`usb`) or of any other.
[[noreturn]] void raise_closed(bool usb);

struct DeviceCore;
// Raises the error of a call whose link ended (it began on `epoch`): the closed error once the object is
// closed, the connection error of a lost connection, else the not-connected error.
[[noreturn]] void raise_link_ended(Self self, const DeviceCore& core, comm::Epoch epoch);
// The connection `epoch` ended under the object (`how`: LostNetwork, whose calls raise
// NetworkConnectionLostError, or LostUsb, USBConnectionError): requests made on it fail with its error
// from now on, and those waiting learn of it at once, not at their next try. Nothing, when that connection
// had ended already.
void report_lost(DeviceCore& core, comm::LinkEnd how, comm::Epoch epoch);
// Whether every channel of the object (a Wi-Fi product's two) is connected on a connection that was not
// lost under it. A connect while it is returns at once; one on a lost connection lets go of it and connects
// anew.
bool still_connected(Self self);
}  // namespace vz
