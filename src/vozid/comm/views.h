// Small Python objects that stand for native things: the data pools, a streaming queue, a gate, a thread.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "comm/core.h"

namespace vz {

// Python key (an int, or a tuple of 2 or 3 ints whose first is the command) → native stream key.
comm::StreamKey stream_key_of(py::handle key);
py::object stream_key_to_py(const comm::StreamKey& k);

py::object make_echo_pool_view(std::shared_ptr<DeviceCore> core);
py::object make_stream_pool_view(std::shared_ptr<DeviceCore> core);
py::object make_bcst_pool_view(std::shared_ptr<DeviceCore> core);
py::object make_stream_queue_view(std::shared_ptr<DeviceCore> core, comm::StreamKey key);

// A gate as scripts see it (acquire / release / locked), backed by a receiving thread's gate.
struct Gate {
    std::function<bool(double)> acquire;  // timeout in seconds; negative: without end
    std::function<void()> release;
    std::function<bool()> locked;
};
py::object make_gate_view(std::shared_ptr<Gate> gate);

// A native thread as Python sees it (is_alive / join / name / daemon).
struct ThreadInfo {
    std::string name;
    std::function<bool()> alive;
    std::function<void(double)> join;  // negative: without end
};
py::object make_thread_view(std::shared_ptr<ThreadInfo> info);

}  // namespace vz
