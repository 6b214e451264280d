// Pin-state lists of the digital I/O block.
#include "blocks/dio/wire.h"

namespace vz::dio {

py::list bit_list(unsigned long value, py::handle width) {
    long w = py::cast<long>(width);
    py::list out;
    for (long k = 0; k < w; ++k) out.append(py::int_(k < 64 ? (value >> k) & 1UL : 0UL));
    return out;
}

py::list port_bits(const Call& c, unsigned long value) {
    return bit_list(value, c.self().attr("dio_num_pins_per_port"));
}

}  // namespace vz::dio
