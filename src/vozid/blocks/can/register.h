// The class statements of the CAN block: the checks class, the frame record and the module classes.
#pragma once
#include "module/defs.h"

namespace vz {
void bind_can_classes(py::dict ns);
}
