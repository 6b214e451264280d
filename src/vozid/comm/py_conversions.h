// Conversions between the values that a script gives a call or gets back and the communication core's own:
// a number given as an int or as seconds, a reply's bytes, the seconds left until a deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <pybind11/pytypes.h>

#include "foundation/params.h"
#include "vozid/comm/native/pools.h"

namespace vz {

inline long long as_int(py::handle h, const char* name = "cmd") { return int_param(h, name); }
inline double seconds_of(py::handle h, const char* name = "timeout") { return number_param(h, name); }

inline py::bytes to_bytes(const uint8_t* data, size_t n) {
    return py::bytes(reinterpret_cast<const char*>(data), n);
}
inline py::bytes to_bytes(const comm::Bytes& b) { return to_bytes(b.data(), b.size()); }

// Seconds left until `deadline` (a huge number when it never comes).
inline double seconds_until(comm::Clock::time_point deadline) {
    if (deadline == comm::Clock::time_point::max()) return 1e18;
    return std::chrono::duration<double>(deadline - comm::Clock::now()).count();
}

}  // namespace vz
