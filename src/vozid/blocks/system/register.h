// Registration of the ten system-service classes, the coroutine classes first.
#pragma once
#include "module/defs.h"

namespace vz {
void bind_system_classes(py::dict ns);
}  // namespace vz
