// The CAN operations: bodies written once for both forms, and the row data that tables of them read.
#pragma once
#include "module/block.h"

namespace vz::can {

// A request that answers with a status byte at reply byte 1: the row's command, and how the payload is
// made from the arguments (checks first, so nothing is sent for a bad argument).
struct StatusRequest {
    const Name& cmd;
    py::list (*payload)(Call& c);
};
Op status_request(Call& c);

// A diagnostic read: `count` unsigned fields of `width` bytes from reply byte 1 on; no status is read.
struct Diagnostic {
    const Name& cmd;
    int count;
    int width;
};
Op diagnostic(Call& c);

extern const StatusRequest k_stop, k_write, k_set_speed, k_set_filtering_on, k_set_filter_or_mask,
    k_set_enable_interrupt, k_set_rx_rollover, k_set_tx_priority;
extern const Diagnostic k_get_errors, k_get_counters, k_get_interrupts;

Op start(Call& c);             // CAN_start
Op open(Call& c);              // CAN_open
Op close(Call& c);             // CAN_close
Op check_pin_state(Call& c);   // _checkCANPinState_ / _checkCANPinState_async
Op read(Call& c);              // CAN_read

// Constructors and reception (plain members).
py::object based_init(Args& a);     // CANBased.__init__
py::object async_init(Args& a);     // CANModule_async.__init__
py::object module_init(Args& a);    // CANModule.__init__
py::object free_reception(Args& a); // _CAN_free
py::object stream_thread(Args& a);  // _CANStreamThread

// The reception gate: open after a successful opening, closed (with a wake-up) after a closing.
void open_gate(Self self);
void close_gate(Self self);

}  // namespace vz::can
