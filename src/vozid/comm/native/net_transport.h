// TCP and UDP transports over IPv4 sockets, with a cancellable receive.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vozid/comm/native/transport.h"

namespace vz::comm {

inline constexpr int k_udp_send_port = 61557;

// Common part: one socket (replaced by each connect/bind) and an eventfd that cancel() signals,
// so a receive blocks in poll() without any polling loop and wakes at once on cancel.
class SocketTransport : public Transport {
public:
    explicit SocketTransport(bool stream);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    void send(const uint8_t* data, size_t n) override { send_until(data, n, Deadline::max()); }
    void send_until(const uint8_t* data, size_t n, Deadline deadline) override;
    bool writes_in_part() const override { return true; }
    size_t write_now(const uint8_t* data, size_t n, Epoch epoch) override;
    bool wait_writable(Deadline until, Epoch epoch) override;
    long receive(uint8_t* buf, size_t cap, int timeout_ms) override;
    long receive_now(uint8_t* buf, size_t cap, NowRead& got) override;
    // A stream's queued bytes; -1 for datagrams (the system tells the size of the next one only).
    long pending_bytes() override;
    void cancel() override;
    void close() override;
    bool is_open() const override { return m_fd.load() >= 0; }

    // errno of the shutdown that the last close() made, 0 when it succeeded or was not expected
    // to (a UDP socket has no peer to shut down). The socket is released either way.
    int shutdown_error() const { return m_shutdown_error; }
    int fd() const { return m_fd.load(); }
    // The local port of the socket (0 without one); useful after binding to port 0.
    int local_port() const;

protected:
    // Waits until fd is ready for `events` or the cancel event fires; 1 ready, 0 time-out or
    // cancelled, -1 error or a close() under the wait.
    int wait_ready(int fd, short events, int timeout_ms, bool watch_cancel);
    void adopt(int fd);
    bool shutdown_expected() const { return m_stream; }
    long receive_impl(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in* from);

    std::atomic<int> m_fd{-1};
    int m_cancel_fd = -1;
    int m_closed_fd = -1;  // readable from a close() until the next socket: it ends waiting sends and receives
    // Held shared by every receive and write, alone by close() before the descriptor goes and by adopt()
    // while it puts the next one in: neither ever uses a number that close() has freed and the system may
    // already have given to another file, and a write sees a new descriptor only with the epoch it serves.
    std::shared_mutex m_fd_mutex;
    int m_shutdown_error = 0;
    const bool m_stream;  // a TCP stream: EOF means lost, and shutdown has a peer to tell
};

// A connect given up because its caller asked to (an interrupt), not because of the network.
struct ConnectInterrupted : TransportError {
    ConnectInterrupted() : TransportError("connect interrupted", EINTR) {}
};

// What else ends a connect in progress: `fd` becomes readable when it may have to give up, and `now()`
// says whether it has to (looked at under the state that makes `fd` readable).
struct ConnectGiveUp {
    int fd = -1;
    std::function<bool()> now;
};

class TcpTransport : public SocketTransport {
public:
    TcpTransport() : SocketTransport(true) {}
    // Opens a new connection (dropping any socket held before); waits at most timeout_s for it,
    // then the socket has no time-out. Sets TCP_NODELAY: requests are small and latency-bound.
    // Throws NetworkConnectError (socket released) when the connection cannot be made, and when
    // `give_up` says so (code ECANCELED), at once. With `between_slices`, waits in slices of
    // `slice_ms` and calls it between them; when it says false, gives up at once with
    // ConnectInterrupted (socket released).
    void connect(const std::string& ip, int port, double timeout_s, const std::function<bool()>& between_slices = {},
                 int slice_ms = 100, const ConnectGiveUp& give_up = {});
};

class UdpTransport : public SocketTransport {
public:
    UdpTransport() : SocketTransport(false) {}
    // Makes and binds a new datagram socket (SO_REUSEADDR, SO_BROADCAST); "" binds every local
    // interface. Throws NetworkConnectError (socket released) when the bind fails.
    void bind(const std::string& ip, int port);
    // receive() that also reports the sender's address.
    long receive_from(uint8_t* buf, size_t cap, int timeout_ms, std::string* from_ip, int* from_port);
    // The bound socket has no peer: plain sends are refused.
    void send(const uint8_t* data, size_t n) override;
    void send_until(const uint8_t* data, size_t n, Deadline) override { send(data, n); }
    bool writes_in_part() const override { return false; }

    // Where discovery requests go: one (local source address, destination address) pair per IPv4
    // address of the host's own name, in resolver order. A non-loopback source sends to the limited
    // broadcast 255.255.255.255; a loopback source sends to 127.255.255.255, which reaches local
    // listeners without a route. When no loopback source is among them, one is added, so devices
    // emulated on 127.0.0.0/8 hear the request on a host without any network.
    // Throws TransportError when the host's own name does not resolve.
    static std::vector<std::pair<std::string, std::string>> broadcast_targets();
    // Sends one datagram per target from a short-lived socket bound to the source address, to
    // `port`. Throws the first error only when no datagram could be sent; returns how many went.
    static size_t send_broadcast(const uint8_t* data, size_t n, int port = k_udp_send_port);
    // The same to the given (source, destination) pairs: a failed one is skipped.
    using Targets = std::vector<std::pair<std::string, std::string>>;
    static size_t send_broadcast_to(const Targets& targets, const uint8_t* data, size_t n, int port);
};

}  // namespace vz::comm
