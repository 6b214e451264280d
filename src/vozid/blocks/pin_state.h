// The pin-role check that opening a functional port makes: every cell of the port must be in an allowed
// role on its own digital port, read from the device one digital port at a time.
#pragma once
#include "module/block.h"

namespace vz {

// What differs between the blocks that check their pins this way.
struct PinStateCheck {
    const char* map;               // the port map attribute: port -> [(digital port, pin), ...]
    const Name& pin_map_port;      // the method giving the port's digital ports, smallest first
    const Name& error;             // raised for a cell in a refused role
};

// Reads the roles of each digital port of `port` (Sys_getPinModeInPort through self, in the call's
// form and with its time-out) and raises `s.error` at the first cell whose role is not in `allow_state`,
// before any later digital port is read. A pin past the roles the device reports counts as refused.
// Gives True.
Op check_pin_state(Call& c, const PinStateCheck& s, py::object port, py::object allow_state);

// The distinct digital ports of a port's cells, ascending (the body of the pin-map-port queries).
py::list digital_ports_of(py::handle map, py::handle port);

}  // namespace vz
