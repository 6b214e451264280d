// The async waits of an exchange on its device's pools: for its turn, for owed replies, for its reply. Each
// raises the link's error once the connection its call began on (`epoch`) ended.
#pragma once
#include "comm/core.h"
#include "module/op.h"

namespace vz {

// Waits for a reply under `key` in the async form: None once `deadline` passed (time_point::max(): no
// end). A deadline already passed still looks once: a reply that came meanwhile is taken. An exchange that
// holds the turn under `ticket` gives up when its lease ran out (its loop was too late for its own
// deadline: the key went on to another exchange). Written as an op so the retry loop can await it.
Op await_reply(Call& c, std::shared_ptr<DeviceCore> core, uint64_t epoch, int64_t key, comm::Clock::time_point deadline,
               uint64_t ticket = 0);

// The lease of an async exchange's turn that ends at `deadline` (see pool_waits.cpp).
comm::Clock::time_point lease_for(comm::Clock::time_point deadline);

// Waits in the async form for the turn that `ticket` asked for under `key` (exchanges under one key take
// turns in the order they asked), at most until `deadline`: False when the deadline came first, or the
// place in line was lost (its lease ran out while the task's loop did not run).
Op await_turn(Call& c, std::shared_ptr<DeviceCore> core, uint64_t epoch, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket);

// Waits in the async form until no reply is owed under `key` (see DevicePools), at most until
// `deadline`: False when the deadline came first, or the turn under `ticket` was lost meanwhile.
Op await_owed(Call& c, std::shared_ptr<DeviceCore> core, uint64_t epoch, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket);

}  // namespace vz
