// A request's frame and the echo-pool key its reply is filed under, shared by the engines, the transports
// and the blocks.
#pragma once
#include "comm/core.h"

namespace vz {

// The longest payload a frame's 16-bit length can announce beside a two-byte command code.
inline constexpr Py_ssize_t k_max_payload = 0xFFFF - 2;

// The frame of `cmd` and `data_out` as a list of integers (values are not checked).
py::list prepare_packet(const Args& a, py::handle cmd, py::handle data_out);
// The echo-pool key a request's reply is filed under: the command, or the motion key for MOTION.
int64_t request_key(const Args& a, py::handle cmd, py::handle data_out);

}  // namespace vz
