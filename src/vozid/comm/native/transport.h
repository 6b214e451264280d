// The byte-moving interface that every channel (USB, TCP, UDP) offers, and its error types.
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vozid/comm/native/frame.h"
#include "vozid/comm/native/link_epochs.h"

namespace vz::comm {

class Sender;
class Outgoing;

// A send, a receive set-up or an open failed; `code()` is the errno or libusb code behind it.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const std::string& what, int code = 0) : std::runtime_error(what), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// A send whose deadline came before all its bytes went out (some may have).
class SendTimeout : public TransportError {
public:
    SendTimeout() : TransportError("send timed out: the device takes nothing in", ETIMEDOUT) {}
};

// A write for a connection that is no longer the channel's: the frame's call began on a connection that
// ended, and a later one (or none) is open now. Nothing of it was written.
class StaleConnection : public TransportError {
public:
    StaleConnection() : TransportError("send on a connection that has ended", EBADF) {}
};

// A TCP connection or a UDP bind could not be made (the Python layer raises NetworkConnectionError).
class NetworkConnectError : public TransportError {
public:
    using TransportError::TransportError;
};

// No USB device matched, or it could not be taken (the Python layer raises USBConnectionError).
class UsbConnectError : public TransportError {
public:
    using TransportError::TransportError;
};

// A lock that can be waited for until a deadline, made of a mutex and a condition variable rather
// than std::timed_mutex, whose timed wait the thread checker of our test builds cannot follow.
class TimedLock {
public:
    void lock() {
        std::unique_lock l(m_mutex);
        m_free.wait(l, [&] { return !m_held; });
        m_held = true;
    }
    bool try_lock() {
        std::lock_guard l(m_mutex);
        return !m_held && (m_held = true);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        return try_lock_until(deadline, [] { return false; });
    }
    // The same, giving up early once `give_up()` holds; it is asked again at each nudge().
    template <class Clock, class Duration, class GiveUp>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline, GiveUp&& give_up) {
        std::unique_lock l(m_mutex);
        auto free_or_given_up = [&] { return !m_held || give_up(); };
        if (deadline == deadline.max()) {
            m_free.wait(l, free_or_given_up);
        } else if (!m_free.wait_until(l, deadline, free_or_given_up)) {
            return false;
        }
        if (m_held) return false;
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard l(m_mutex);
            m_held = false;
        }
        m_free.notify_one();
    }

    // Wakes every waiter to ask its give_up() again (set what it reads before calling).
    void nudge() {
        { std::lock_guard l(m_mutex); }
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
};

// One channel to a device. Transports only move bytes; framing, matching and retries live above.
//
// Threads: one receiving thread calls receive(); any thread may call send(); cancel() may be called
// from any thread at any time. close() must not overlap a receive() on the same object: the Receiver
// parks its thread before its owner closes the transport. A close() during a send ends the send.
class Transport {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~Transport() = default;

    // The link epoch whose calls the channel's connection serves (see serve()). A frame names the epoch
    // its call began on; one that belongs to no call (a script's own sendPacket) names k_any_epoch.
    static constexpr Epoch k_any_epoch{UINT64_MAX};

    // Sends all n bytes, completing partial sends; throws TransportError on failure or when closed.
    virtual void send(const uint8_t* data, size_t n) = 0;
    // The same, giving up with SendTimeout once `deadline` passed while the peer takes nothing in.
    // A channel that never has to wait for its peer may ignore it.
    virtual void send_until(const uint8_t* data, size_t n, Deadline deadline) {
        (void)deadline;
        send(data, n);
    }
    // Whether a write can be tried without waiting (a socket). One that cannot (a USB transfer waits
    // for the device) writes with write_until(), and an event loop leaves its frames to the sender.
    virtual bool writes_in_part() const { return false; }
    // The writes below are for a frame of `epoch`: each throws StaleConnection, writing nothing, unless
    // the connection open now serves that epoch. The look is made where the descriptor is taken, so a
    // frame that waited (for the send lock, for room, in the sender's queue) across a reconnect never reaches
    // the new connection, not even the rest of a frame begun on the old one.
    //
    // Where !writes_in_part(), holding the send lock: writes of `data` what the channel takes by `until`,
    // waiting for the peer meanwhile, and gives the count (n once all went); throws TransportError when
    // the channel fails or closes. A frame may thus go out over several calls, each bounded by its
    // caller (a blocking caller's slice), without another frame's bytes between them.
    virtual size_t write_until(const uint8_t* data, size_t n, Deadline until, Epoch epoch) {
        (void)until;
        refuse_unless_serving(epoch);
        send(data, n);
        return n;
    }
    // Where writes_in_part(), holding the send lock: writes what the channel takes now, without
    // waiting, and gives the count (0 when it is full); throws TransportError when closed or failed.
    virtual size_t write_now(const uint8_t* data, size_t n, Epoch epoch) {
        refuse_unless_serving(epoch);
        send(data, n);
        return n;
    }
    // Waits until the channel may take more (true) or `until` passed (false); throws TransportError
    // when it is closed under the wait.
    virtual bool wait_writable(Deadline until, Epoch epoch) {
        (void)until;
        refuse_unless_serving(epoch);
        return true;
    }
    // The connection open now serves the calls of `epoch` of `link` (said by the device once it began
    // that epoch on it), for as long as that epoch lasts: once `link` says it ended (a disconnect, the
    // connection lost), nothing more of it is written, even before the socket closes. Until a channel is
    // first told, it serves any; a new connection serves none until told.
    void serve(std::weak_ptr<const LinkEpochs> link, Epoch epoch) {
        std::lock_guard lock(m_serving_mutex);
        m_link = std::move(link);
        m_serving = epoch;
    }
    bool serves(Epoch epoch) const {
        if (epoch == k_any_epoch) return true;
        std::shared_ptr<const LinkEpochs> link;
        {
            std::lock_guard lock(m_serving_mutex);
            if (m_serving == k_any_epoch) return true;
            if (m_serving != epoch) return false;
            link = m_link.lock();
        }
        return !link || !link->ended(epoch);
    }
    // Who may write now: a frame's bytes go out while its writer holds this, so two never interleave.
    TimedLock& send_lock() { return m_send_mutex; }
    // Gives `frame` to this channel's sender thread (made on first use), which writes what is left of
    // it after the frames given before; a frame that holds the send lock goes first.
    void hand_over(std::shared_ptr<Outgoing> frame);

    // Reads what is there: > 0 bytes read, 0 when nothing came within timeout_ms (or the wait was
    // cancelled), -1 when the channel is closed or lost (last_error() says why). A negative
    // timeout_ms waits until data, an end or cancel().
    virtual long receive(uint8_t* buf, size_t cap, int timeout_ms) = 0;
    // What a look at the channel (receive_now) found: whether it found nothing more after what it brought (a
    // look that brought nothing always did), and in how many packets what it brought came, on a channel of
    // packets (0 on a byte stream), so that a catch-up can count them against the most a device holds.
    struct NowRead {
        bool emptied = false;
        long packets = 0;
    };
    // Reads what has reached the host already, without waiting, whatever cancel() said: > 0 bytes read, 0
    // when nothing has, -1 as receive(). A 0 means that nothing was there when it looked.
    virtual long receive_now(uint8_t* buf, size_t cap, NowRead& got) {
        const long n = receive(buf, cap, 0);
        got = {n == 0, 0};
        return n;
    }
    // How many bytes have reached the host and wait to be read; -1 when the channel cannot tell.
    virtual long pending_bytes() { return -1; }
    // Wakes a receive() blocked in another thread; a cancel that finds no receive running makes
    // the next one return 0 at once.
    virtual void cancel() = 0;
    // Releases the socket or the USB handle. Never throws; a second close does nothing.
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    std::string last_error() const {
        std::lock_guard lock(m_rx_mutex);
        return m_last_error;
    }

    // The receive buffer belongs to the transport object, so it lives exactly as long as the
    // object (a TCP transport keeps it across reconnects; each USB connection gets a new one).
    // The receiving thread holds rx_mutex() while it feeds and splits; readers copy under it.
    FrameSplitter& splitter() { return m_splitter; }
    std::mutex& rx_mutex() const { return m_rx_mutex; }
    std::vector<uint8_t> pending() const {
        std::lock_guard lock(m_rx_mutex);
        return m_splitter.pending();
    }
    size_t last_index() const {
        std::lock_guard lock(m_rx_mutex);
        return m_splitter.last_index();
    }

    struct SplitFrame {
        uint32_t cmd;
        std::vector<uint8_t> payload;
    };
    // One receive of at most `length` bytes, appended to the buffer and split: the frames now
    // complete, in order. Nothing received leaves the buffer untouched. Returns what receive()
    // returned. For direct callers; the Receiver does the same without copying payloads.
    long receive_and_split(size_t length, int timeout_ms, std::vector<SplitFrame>& out) {
        std::vector<uint8_t> buf(length ? length : 1);
        long n = receive(buf.data(), buf.size(), timeout_ms);
        if (n <= 0) return n;
        std::lock_guard lock(m_rx_mutex);
        m_splitter.feed(buf.data(), static_cast<size_t>(n));
        m_splitter.split([&](uint32_t cmd, const uint8_t* p, size_t len) { out.push_back({cmd, {p, p + len}}); });
        return n;
    }

protected:
    void refuse_unless_serving(Epoch epoch) const {
        if (!serves(epoch)) throw StaleConnection();
    }
    // A new connection replaces the one before: until the device says which epoch it serves, it
    // serves none (a channel never told serves any, as before).
    void serve_none_until_told() {
        std::lock_guard lock(m_serving_mutex);
        if (m_serving != k_any_epoch) m_serving = k_no_epoch;
    }

    // Sends from several threads (blocking callers, event loops, the sender) must not interleave their
    // bytes; a send with a deadline waits for another one at most until then.
    TimedLock m_send_mutex;

    // Ends the frames that the sender still holds, as closed, and joins its thread; every close() calls
    // it once its channel is marked closed, so a write under way ends at once.
    void stop_sender();

    void set_last_error(std::string text) {
        std::lock_guard lock(m_rx_mutex);
        m_last_error = std::move(text);
    }

private:
    static constexpr Epoch k_no_epoch{UINT64_MAX - 1};
    mutable std::mutex m_serving_mutex;  // guards the two below
    Epoch m_serving = k_any_epoch;
    std::weak_ptr<const LinkEpochs> m_link;
    std::mutex m_sender_mutex;
    std::shared_ptr<Sender> m_sender;
    mutable std::mutex m_rx_mutex;
    FrameSplitter m_splitter;
    std::string m_last_error;
};

}  // namespace vz::comm
