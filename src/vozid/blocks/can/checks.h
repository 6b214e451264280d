// The members of CANBased that read the port map or check one argument.
#pragma once
#include "module/defs.h"

namespace vz::can {
py::object get_port(Args& a);           // CAN_getPort
py::object get_pin_map_port(Args& a);   // _CAN_getPinMapPort
py::object check_port(Args& a);         // _checkCANPort
py::object check_speed(Args& a);        // _checkCANSpeed
py::object check_tx_index(Args& a);     // _checkCANTXIndex
py::object check_tx_priority(Args& a);  // _checkCANTXPriority
py::object check_data(Args& a);         // _checkCANDataRangeAndLength
}  // namespace vz::can
