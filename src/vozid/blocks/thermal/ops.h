// The temperature block: its checks, its operations and the tables that register them.
#pragma once
#include "module/block.h"

namespace vz::thermal {

// ThermalBased and the module constructors (checks.cpp).
py::object empty_init(Args& a);
py::object module_init(Args& a);
py::object derived_init(Args& a);  // hands the map on along the object's resolution order
py::object get_pin_map(Args& a);
py::object get_pin_map_port(Args& a);
py::object check_chip_select(Args& a);
py::object check_filter_mode(Args& a);
py::object check_port(Args& a);
py::object check_rtd_type(Args& a);
py::object check_tc_type(Args& a);
py::object check_sampling_mode(Args& a);

// Open and close with the pin-role check (open_close.cpp).
Op open(Call& c);
Op close(Call& c);
Op check_pin_state(Call& c);

// One request on a checked port and channel (exchange.cpp): the port and channel checks, what `request`
// checks and adds after them, and what `reply` makes of the answer. Every reading and setting is a row.
struct Exchange {
    const Name& cmd;
    void (*request)(Call&, py::list& payload);
    py::object (*reply)(Call&, py::handle reply);
};
Op exchange(Call& c);
Op get_status(Call& c);

extern const Exchange k_read_sensor, k_read_offset, k_load_offset, k_write_offset, k_save_offset,
    k_set_noise_filter, k_set_over_sampling, k_set_tc_type, k_set_rtd_type, k_read_junction, k_set_junction_on,
    k_write_junction;

}  // namespace vz::thermal
