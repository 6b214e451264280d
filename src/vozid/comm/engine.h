// The engine classes: request/reply, sends and pool reads in both forms.
#pragma once
#include "module/defs.h"

namespace vz {

// Registers Packet_based, Packet_async and Packet.
void bind_engine_classes(py::dict ns);

}  // namespace vz
