// What an exchange holds under its key in both forms: its turn, and the record of the request it wrote
// under it, by which the pools know what replies are still owed once the turn ends.
#pragma once
#include <memory>

#include "comm/core.h"
#include "vozid/comm/native/sender.h"

namespace vz {

// How long after a request its reply may still come: one try of the exchange that wrote it, and at
// least a second.
comm::Clock::duration reply_bound(double try_seconds);

// A request recorded under its exchange's turn from before its first byte (DevicePools::begin_send). Its
// send fills in progress() on every way out; when the record ends, the request counts as written from
// its last byte, or as never sent when no byte went out: a refused write is no request. One left to the
// channel's sender counts from the latest time its last byte can go until the sender says when it went
// (or that it never went out whole, owing nothing).
class SendRecord {
public:
    SendRecord(const std::shared_ptr<DeviceCore>& core, int64_t key, uint64_t ticket, comm::Clock::duration bound,
               comm::Clock::time_point latest)
        : m_core(core), m_key(key), m_ticket(ticket), m_id(core->pools.begin_send(key, ticket, bound, latest)) {}
    ~SendRecord() { sent(); }
    SendRecord(const SendRecord&) = delete;
    SendRecord& operator=(const SendRecord&) = delete;
    // False when the turn was no longer held: nothing may be sent under it.
    bool held() const { return m_id != 0; }
    comm::SendProgress& progress() { return m_progress; }
    // The send is over, however far it got: the record ends now rather than with the exchange, so a turn
    // given back while the exchange still waits for its reply (its event loop closed) owes from the
    // request's last byte, not from the exchange's deadline.
    void sent();

private:
    std::shared_ptr<DeviceCore> m_core;
    int64_t m_key;
    uint64_t m_ticket;
    uint64_t m_id;
    comm::SendProgress m_progress;
    bool m_ended = false;
};

// An exchange's turn, from asking for it (a place in line, or the turn at once) to the exchange's end;
// given back, or its place left, when it goes out of scope, by whatever path the exchange ends (a time
// limit, cancellation, Ctrl-C, a closed loop or device): the requests it wrote that no reply answered
// are then owed (see DevicePools), and the next in line has the turn.
class Turn {
public:
    // Asks for the turn under `key`; an async exchange's turn is leased (`lease`).
    Turn(std::shared_ptr<DeviceCore> core, int64_t key, comm::Clock::time_point lease = comm::Clock::time_point::max())
        : m_core(std::move(core)), m_key(key) {
        const auto q = m_core->pools.queue_turn(key, lease);
        m_ticket = q.ticket;
        m_held = q.held;
    }
    uint64_t ticket() const { return m_ticket; }
    // The turn came at once.
    bool held() const { return m_held; }
    ~Turn() {
        if (m_core) m_core->pools.give_turn(m_key, m_ticket);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::shared_ptr<DeviceCore> m_core;
    int64_t m_key;
    uint64_t m_ticket = 0;
    bool m_held = false;
};

}  // namespace vz
