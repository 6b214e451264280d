// UART reception: per port a bounded byte ring that the receiving thread fills from the port's stream
// frames while the port's gate is open, and the members and steps that the UART classes build on it.
#pragma once
#include "module/op.h"

namespace vz::serial {

// UARTBased: the constructor that builds the reception, the teardown, and the stream thread's body.
py::object uart_reception_init(Args& a);
py::object uart_free(Args& a);
py::object uart_stream_thread(Args& a);

// The gate of the port's reception (port 1, or port 2 for any other port): an accepted open opens it,
// an accepted close closes it. Both are harmless in either state.
void open_gate(Self self, py::handle port);
void close_gate(Self self, py::handle port);
// The gate view of the port, whose `acquire` closes it (the async close runs that off the event loop).
py::object gate_view(Self self, py::handle port);

// UART_read: up to `bytes_to_read` received bytes as one-character texts, oldest first.
Op uart_read(Call& c);

}  // namespace vz::serial
