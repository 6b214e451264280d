// The analog output block: its checks, its operations and the tables that register them.
#pragma once
#include "module/block.h"

namespace vz::ao {

// AOBased and the module constructor (checks.cpp).
py::object empty_init(Args& a);
py::object module_init(Args& a);
py::object get_port(Args& a);
py::object get_pin_map_port(Args& a);
py::object check_channel(Args& a);
py::object check_form(Args& a);
py::object check_mode(Args& a);
py::object check_port(Args& a);
py::object check_sampling_rate(Args& a);
py::object check_span(Args& a);
py::object check_num_of_values(Args& a);

// Open and close with the pin-role check (open_close.cpp).
Op open(Call& c);
Op close(Call& c);
Op check_pin_state(Call& c);

// On-demand writes and the read-back (writes.cpp).
Op write_one_channel(Call& c);
Op write_all_channels(Call& c);
Op get_values(Call& c);

// One request on a checked port (exchange.cpp): the slot product answers None without a request; the
// others check the port, send the port then what `request` adds, and give what `reply` makes of the
// answer. Most settings, getters, streaming controls and buffer operations are rows of it.
struct Exchange {
    const Name& cmd;
    void (*request)(Call&, py::list& payload);
    py::object (*reply)(Call&, py::handle reply);
};
Op exchange(Call& c);
Op start_streaming(Call& c);
Op check_push_port(Call& c);
Op set_enable_channels(Call& c);

extern const Exchange k_set_mode, k_set_sampling_rate, k_set_num_samples, k_set_span, k_get_mode, k_get_state,
    k_get_enable_channels, k_set_form, k_set_form_param, k_open_streaming, k_stop_streaming, k_close_streaming,
    k_push_to_buffer, k_initial_buffer, k_get_counters;

}  // namespace vz::ao
