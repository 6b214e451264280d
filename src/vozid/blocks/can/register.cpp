// The class statements of the CAN block, in load order: CANBased, CANFrame, CANModule_async, CANModule.
#include "blocks/can/register.h"

#include "blocks/can/checks.h"
#include "blocks/can/frame.h"
#include "blocks/can/ops.h"

namespace vz {
namespace {

using namespace vz::can;

// Ties the CAN functions to the Python classes that scripts use. One table holds the plain members
// of CANBased; a second holds the operations, whose bodies are shared by the async and the
// blocking class. Where a row carries a data pointer, its handler reads it back as a fixed type,
// so status_request needs a StatusRequest and diagnostic a Diagnostic.
const Row k_can_checks[] = {
    plain("__init__", "", based_init),
    plain("CAN_getPort", "", get_port),
    plain("_CAN_getPinMapPort", "CAN_port", get_pin_map_port),
    plain("_CAN_free", "", free_reception),
    plain("_checkCANDataRangeAndLength", "data", check_data),
    plain("_checkCANPort", "port", check_port),
    plain("_checkCANSpeed", "speed", check_speed),
    plain("_checkCANTXIndex", "mode", check_tx_index),
    plain("_checkCANTXPriority", "mode", check_tx_priority),
    plain("_CANStreamThread", "queue_", stream_thread),
};

// The operations in definition order; each class adds its own constructor first.
const Row k_can_ops[] = {
    {"CAN_close", "port", close},
    {"CAN_open", "port", open},
    {"CAN_read", "port, num_frames, delay=0.005", read, nullptr, nullptr, k_no_timeout},
    {"CAN_setRXFilteringOn", "port, on_off", status_request, &k_set_filtering_on},
    {"CAN_setRXFilterOrMask", "port, index, id_, remote=False, extended_id=False", status_request,
     &k_set_filter_or_mask},
    {"CAN_setSpeed", "port, speed_mode", status_request, &k_set_speed},
    {"CAN_start", "port", start},
    {"CAN_stop", "port", status_request, &k_stop},
    {"CAN_write", "port, id_, data, remote=False, extended_id=False", status_request, &k_write},
    {"_CAN_getErrors", "port", diagnostic, &k_get_errors},
    {"_CAN_getCounters", "port", diagnostic, &k_get_counters},
    {"_CAN_setEnableInterrupt", "port, status", status_request, &k_set_enable_interrupt},
    {"_CAN_setRXRollover", "port, status", status_request, &k_set_rx_rollover},
    {"_CAN_setTXPriority", "port, tx_mode, priority_mode", status_request, &k_set_tx_priority},
    {"_CAN_getInterrupts", "port", diagnostic, &k_get_interrupts},
    {"_checkCANPinState_", "port, allow_state", check_pin_state, nullptr, nullptr, 0, "_checkCANPinState_async"},
};

// async_init also runs CANBased.__init__, which creates the stream, its gate and the queues.
const Row k_async_init[] = {plain("__init__", "can_dict", async_init)};
// module_init stores the pin map and a data queue view only. CAN_read and the gate depend on what
// CANBased.__init__ sets up, so that must have run as well.
const Row k_module_init[] = {plain("__init__", "can_dict", module_init)};

}  // namespace

void bind_can_classes(py::dict ns) {
    // Registered first because both module classes below name CANBased as a base.
    register_classes(ns, {{"CANBased", {}, nullptr, Form::Plain, {k_can_checks}}});
    can::bind_frame_class(ns);
    register_classes(ns, {
        {"CANModule_async", {"Packet_async", "CANBased"}, nullptr, Form::Async, {k_async_init, k_can_ops}},
        {"CANModule", {"Packet", "CANBased"}, nullptr, Form::Blocking, {k_module_init, k_can_ops}},
    });
}

}  // namespace vz
