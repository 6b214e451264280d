// What the analog input operations share: the product paths, the stream of decoded samples, and the
// operation rows in class order.
#pragma once
#include "blocks/wire.h"
#include "comm/core.h"
#include "module/block.h"

namespace vz::ai {

// Products whose AI open and close only move the gate (no request, no argument test).
bool gate_only_product(Product p);
// The port as the device numbers it: the slot number less one on the slot product.
py::object device_port(const Call& c, py::handle port);
// The port after the slot conversion, checked by the object's own port check.
py::object checked_port(const Call& c);
// A request payload of the port alone.
py::list port_payload(py::handle port);
// The name under which the device core keeps the block's stream.
inline constexpr const char* k_stream_name = "ai";
// The object's stream; raises AttributeError (as a missing attribute would) when it has none.
std::shared_ptr<comm::Stream> stream_of(Self self);

// Numbers read from settings and arguments by the host's rules (a TypeError, never a binding message).
double real_of(py::handle v);
long long index_of(py::handle v);

// ---- samples
// raw * ratio rounded to `places` decimals, halves of the exact value to even.
double round_places(double value, int places);
// The volts of one raw 16-bit value (its big-endian bits) under `ratio`, rounded to 4 places.
py::object volts_of(double ratio, unsigned raw);
// One sample (a record of big-endian 16-bit channel values) as the list of volts scripts get.
py::list sample_list(const uint8_t* record, size_t channels, double ratio);
// Builds the stream, the queue lists, the gate and the thread view on `self` (AIBased.__init__).
void setup_stream(Args& a);
// Reports what the ring of `port` has dropped and no warning has told yet, when a read of that ring
// (or the close) is to tell it: one warning of class `category`.
void report_overflow(py::handle category, comm::Stream& s, size_t port, bool at_close);

// ---- bodies of plain members (checks.cpp)
py::object base_init(Args& a);
py::object module_init(Args& a);
py::object module_init_async(Args& a);
py::object empty_init(Args& a);
py::object init_24bit(Args& a);
py::object get_port(Args& a);
py::object check_mode(Args& a);
py::object check_port(Args& a);
py::object check_24bit_port(Args& a);
py::object check_chip_select(Args& a);
py::object check_sampling_rate(Args& a);
py::object change_port_to_index(Args& a);
py::object get_pin_map_port(Args& a);
py::object ai_free(Args& a);
py::object stream_thread_body(Args& a);

// ---- operations, written once for both forms
Op ai_open(Call& c);
Op ai_close(Call& c);
Op check_pin_state(Call& c);
Op read_on_demand(Call& c);
Op read_24bit(Call& c);
Op set_mode(Call& c);
Op set_num_samples(Call& c);
Op set_sampling_rate(Call& c);
Op enable_cs(Call& c);
Op ai_start(Call& c);
Op ai_stop(Call& c);
Op open_streaming(Call& c);
Op start_streaming(Call& c);
Op clear_buffer_status(Call& c);
Op read_buffer_status(Call& c);
Op read_streaming(Call& c);

}  // namespace vz::ai
