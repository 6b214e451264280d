// Bodies of the checks classes DIOBased and RelayBased and of the module constructors.
#pragma once
#include "module/defs.h"

namespace vz::dio {

py::object empty_init(Args& a);
py::object module_init(Args& a);  // stores di_dict, do_dict, dio_num_pins_per_port
py::object do_get_pin_map(Args& a);
py::object di_get_pin_map(Args& a);
py::object check_di_port(Args& a);
py::object check_do_port(Args& a);
py::object check_di_port_and_pin(Args& a);
py::object check_do_port_and_pin(Args& a);
py::object get_pin_index_in_int(Args& a);
py::object get_pin_index_in_list(Args& a);
py::object check_relay_index(Args& a);

}  // namespace vz::dio
