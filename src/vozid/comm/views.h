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
// `core`: the device the gate belongs to.
py::object make_gate_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<Gate> gate);

// A native thread as Python sees it (is_alive / join / name / daemon).
struct ThreadInfo {
    std::string name;
    std::function<bool()> alive;
    std::function<void(double)> join;  // negative: without end
};
py::object make_thread_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<ThreadInfo> info);

// ---- views of a stream (comm/native/stream.h) as the streaming blocks name them ----------------

// One port's record ring as a queue (qsize / empty / full / maxsize / get_nowait / get / put_nowait);
// `to_py` makes the script's item from a record, `from_py` (optional) the record from an item.
struct RecordQueue {
    DeviceRef core;  // keeps the pools under the stream alive
    std::shared_ptr<comm::Stream> stream;
    size_t port = 0;
    std::function<py::object(const uint8_t* record)> to_py = {};
    std::function<void(py::handle item, uint8_t* record)> from_py = {};
    // The stream, reached through its device.
    comm::Stream& live() const {
        core.refuse_if_inherited();
        return *stream;
    }
    comm::RecordRing& ring() const { return live().ring(port); }
};
py::object make_record_queue_view(RecordQueue q);

// The stream's gate: acquire closes it (waiting at most for the pass in progress), release opens it;
// both are idempotent.
py::object make_stream_gate_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<comm::Stream> stream);
// The decoding as a thread: alive until the stream is freed; join returns at once after that.
py::object make_stream_thread_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<comm::Stream> stream,
                                   std::string name);

// The first step of a streaming block's free: marks the block ended (`killed`, the flag that the block's
// threads and script read) and tells whether its streams are this process's to free. An object inherited
// across a fork's streams are the parent's: freeing them would wait on its locks.
bool end_block_and_own_streams(Self self, const char* killed);

// One warning for what the port's ring reports now (RecordRing::take_overflow_report): an instance
// of `category` (a ZELWarning class, made silent) whose text is "Warning <code>: <msg> <n> <unit>
// dropped.". Returns the count reported.
uint64_t warn_stream_overflow(comm::Stream& stream, size_t port, py::handle category, long code,
                              const std::string& msg, const char* unit, bool at_close = false);

}  // namespace vz
