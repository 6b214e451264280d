// The class statements of the CAN block, in load order: CANBased, CANFrame, CANModule_async, CANModule.
#include "blocks/can/register.h"

#include "blocks/can/frame.h"

namespace vz {

void bind_can_classes(py::dict ns) {
    can::bind_frame_class(ns);
}

}  // namespace vz
