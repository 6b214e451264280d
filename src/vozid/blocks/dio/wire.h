// What the digital I/O and relay operations add to the shared wire helpers: pin-state lists.
#pragma once
#include "blocks/wire.h"

namespace vz::dio {

// The pin-state list of a 16-bit field: `width` entries 0 or 1, pin 0 first.
py::list bit_list(unsigned long value, py::handle width);
// The same with the width the object carries now.
py::list port_bits(const Call& c, unsigned long value);

}  // namespace vz::dio
