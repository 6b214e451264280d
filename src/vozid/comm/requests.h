// Sending an exchange's request in both forms, and the errors an exchange ends with; shared by the
// engines (engine.cpp) and the transport classes (transports.cpp).
#pragma once
#include <optional>

#include "comm/core.h"
#include "comm/sending.h"
#include "module/op.h"

namespace vz {

[[noreturn]] void raise_timeout_error(const Args& a);
[[noreturn]] void raise_asyncio_timeout(const Args& a);

// An exchange's request and its waits name the connection (`epoch`, DeviceCore::link) that its call began
// on: once that one ended, they raise its error, and nothing more is sent.

// Sends bytes through one of our transports (a transport object's sendPacket); the host's error when
// it fails.
void send_raw(ClientCore& cc, py::bytes data);

// Sends a request, giving up at `deadline`; await the result in both forms. Blocking: in the caller's
// thread, in slices that see Ctrl-C. Async: ready at once when the channel took the whole frame, else the
// task waits for the channel's sender, never in its event loop's thread. `progress`, when given, says how
// far the frame got, on every way out (see comm::SendProgress).
SendWait send_request(Call& c, const std::shared_ptr<DeviceCore>& core, comm::Epoch epoch, py::handle cmd,
                      py::handle data_out,
                      comm::Clock::time_point deadline = comm::Clock::time_point::max(),
                      comm::SendProgress* progress = nullptr);

// Blocking form: sends a request and waits up to `seconds` for the reply under `key`; the send gives
// up at `deadline`, the call's own. Through one of our transports the send and the wait share one
// release of the GIL: with many threads, each taking of the GIL back is a hand-over between them, so
// an exchange takes it back once.
std::optional<comm::Bytes> exchange_blocking(const Args& a, py::handle cmd, py::handle data_out,
                                             const std::shared_ptr<DeviceCore>& shared_core, comm::Epoch epoch,
                                             int64_t key, uint64_t ticket, double seconds,
                                             comm::Clock::time_point deadline, comm::Clock::duration bound);

}  // namespace vz
