// Registration of getLibUSB1 and the transport classes.
#pragma once
#include "module/defs.h"

namespace vz {
void bind_getLibUSB1(py::dict ns);
// Client, USBClient, NetworkClient, TCPClient, UDPClient.
void bind_transport_classes(py::dict ns);
// The USB listing of Packet_based, `_getAllUSBDevices`.
py::object getAllUSBDevices_body(Args& a);
}  // namespace vz
