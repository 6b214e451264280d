// TCP and UDP transports: non-blocking sockets driven by poll() with an eventfd for cancel().
#include "vozid/comm/native/net_transport.h"

#include "vozid/comm/native/sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vz::comm {

namespace {

// Moves bytes over non-blocking IPv4 sockets and turns every blocking wait into a poll().
// connect() and bind() prepare a descriptor and hand it to adopt(), which closes the one before it
// and publishes the new one in m_fd. Receives and writes try the system call first and wait only
// when it would block, holding m_fd_mutex shared all the while. close() therefore has to signal
// the eventfds before it takes that lock alone and frees the descriptor. Receives report failure
// as -1 with a last-error text, while sends, connects and binds throw.
std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }


// Resolves an IPv4 address text or host name.
bool resolve_v4(const std::string& host, in_addr* out) {
    // No host means the wildcard address, which bind() relies on to listen on every local
    // interface.
    if (host.empty()) {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    // Dotted text is converted directly, so the resolver, which may block, is asked only about
    // names.
    if (::inet_pton(AF_INET, host.c_str(), out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // The hints restrict the answer to AF_INET, which makes the cast to sockaddr_in below valid.
    // The first address in resolver order is taken.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

// Rounds down to whole milliseconds, so 0.9 ms left gives 0, and a deadline already past gives 0
// too: poll() then looks without waiting. The cap of 1 << 30 ms, about 12 days, keeps the value
// inside poll()'s int.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

SocketTransport::SocketTransport(bool stream) : m_stream(stream) {
    // Non-blocking, because adopt() reads the closed signal whether or not it was raised, and must
    // not hang there when it was not.
    m_cancel_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_cancel_fd < 0) throw TransportError(errno_text("eventfd", errno), errno);
    m_closed_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_closed_fd < 0) {
        // Saved first: the close() of the other eventfd may overwrite errno.
        int err = errno;
        ::close(m_cancel_fd);
        throw TransportError(errno_text("eventfd", err), err);
    }
}

SocketTransport::~SocketTransport() {
    // This must come first, since close() still writes to both eventfds.
    close();
    if (m_cancel_fd >= 0) ::close(m_cancel_fd);
    if (m_closed_fd >= 0) ::close(m_closed_fd);
}

// Takes ownership of a socket that is ready for use; connect() and bind() call it as their last
// step. A close() must have run before the closed signal is cleared, or a call waiting on the old
// descriptor could miss it.
void SocketTransport::adopt(int fd) {
    close();
    {
        // The receive buffer is kept, but what the last connection left in it (the head of a reply it
        // tore off) begins or ends no frame of this one.
        std::lock_guard rx(rx_mutex());
        splitter().cut_off();
    }
    // Everything that waited on the old descriptor has left (close() waited for them): the closed signal
    // can be cleared for the new one, which serves no call of an earlier connection.
    std::unique_lock lock(m_fd_mutex);
    m_shutdown_error = 0;
    uint64_t v;
    // Reading an eventfd sets its counter back to zero, so it stops polling as readable. On the
    // first socket there is nothing to read and the call returns at once.
    [[maybe_unused]] ssize_t r = ::read(m_closed_fd, &v, sizeof v);
    // Comes before the store and under the exclusive lock, so a writer that loads the new
    // descriptor also meets the reset epoch state in refuse_unless_serving().
    serve_none_until_told();
    m_fd.store(fd);
}

// Asks the system rather than remembering the requested port, so a bind to port 0 yields the port
// really assigned.
int SocketTransport::local_port() const {
    int fd = m_fd.load();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// The signal stays raised until a wait reads it: a cancel() with nobody waiting ends the next
// receive that has to poll, and several before that read count as one. A receive that finds data
// at once leaves it raised.
void SocketTransport::cancel() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(m_cancel_fd, &one, sizeof one);
}

void SocketTransport::close() {
    // The exchange lets one caller win when several close at once; the others see -1 and return,
    // perhaps before the winner has released the descriptor.
    int fd = m_fd.exchange(-1);
    if (fd < 0) return;
    cancel();  // a receive still waiting wakes before the descriptor goes away
    // No waiter reads this signal, so it stays readable and wakes them all, whereas the cancel
    // signal is used up by the first wait that reads it.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(m_closed_fd, &one, sizeof one);  // and so does a send
    m_shutdown_error = 0;
    if (::shutdown(fd, SHUT_RDWR) != 0 && shutdown_expected()) m_shutdown_error = errno;
    // Frames left to the sender end now, as closed; a writer that holds the send lock finds the socket
    // closed at its next write, so close() never waits for the send lock.
    stop_sender();
    // Writes and receives that were waiting on this descriptor have left before its number can be reused.
    std::unique_lock lock(m_fd_mutex);
    ::close(fd);
}

// Leaves the outcome of the socket itself to the caller's next system call. Without watch_cancel
// only the first entry is polled, so neither eventfd can end the wait.
int SocketTransport::wait_ready(int fd, short events, int timeout_ms, bool watch_cancel) {
    pollfd p[3] = {{fd, events, 0}, {m_cancel_fd, POLLIN, 0}, {m_closed_fd, POLLIN, 0}};
    // Fixed once, so a poll() restarted after a signal waits for the rest of the time and not for
    // the whole of it again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int wait = timeout_ms < 0 ? -1 : remaining_ms(deadline);
        int r = ::poll(p, watch_cancel ? 3 : 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Looked at before the socket, so a cancel wins over data that came with it; the data
        // stays queued for the next receive. The read makes one cancel() end one wait. close()
        // raises this signal as well, so a wait it ends may return 0 here, and the next receive
        // then finds m_fd at -1.
        if (watch_cancel && (p[1].revents & POLLIN)) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(m_cancel_fd, &v, sizeof v);
            return 0;
        }
        if (watch_cancel && (p[2].revents & POLLIN)) return -1;  // closed under the wait
        if (p[0].revents & POLLNVAL) return -1;
        if (p[0].revents) return 1;  // readable, writable, hang-up or error: the call tells which
        if (r == 0) return 0;
    }
}

// Returns the byte count, 0 when the time ran out, on cancel() or for an empty datagram, and -1
// with the last error set. A negative timeout_ms waits without limit; 0 makes one read attempt
// and, if that would block, one look through poll().
long SocketTransport::receive_impl(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in* from) {
    std::shared_lock hold(m_fd_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int fd = m_fd.load();
        if (fd < 0) {
            set_last_error("no socket");
            return -1;
        }
        // recvfrom() overwrites the length it is given, so it starts afresh on each round.
        socklen_t fl = sizeof(sockaddr_in);
        ssize_t n = ::recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(from), from ? &fl : nullptr);
        if (n > 0) return n;
        if (n == 0) {
            if (shutdown_expected()) {  // a stream's end
                set_last_error("connection closed by peer");
                return -1;
            }
            return 0;  // an empty datagram brings nothing
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            set_last_error(errno_text("receive", errno));
            return -1;
        }
        // Being woken does not ensure that the read finds data, so a further round gets only what
        // is left until the deadline.
        int wait = timeout_ms < 0 ? -1 : remaining_ms(deadline);
        int r = wait_ready(fd, POLLIN, wait, true);
        if (r == 0) return 0;
        if (r < 0) {
            set_last_error("socket closed");
            return -1;
        }
    }
}

long SocketTransport::receive(uint8_t* buf, size_t cap, int timeout_ms) {
    return receive_impl(buf, cap, timeout_ms, nullptr);
}

long SocketTransport::pending_bytes() {
    if (!m_stream) return -1;
    std::shared_lock hold(m_fd_mutex);
    // Loaded under the shared lock, so the ioctl cannot reach a descriptor number that close() has
    // released.
    const int fd = m_fd.load();
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

long SocketTransport::receive_now(uint8_t* buf, size_t cap, NowRead& got) {
    got = {};  // the catch-up counts what the socket holds instead
    std::shared_lock hold(m_fd_mutex);
    const int fd = m_fd.load();
    if (fd < 0) {
        set_last_error("no socket");
        return -1;
    }
    // Follows the same outcomes as receive_impl() but never polls: an empty socket gives 0 at
    // once, and a pending cancel() is left for a receive that waits.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, cap, 0);
        if (n > 0) return n;
        if (n == 0) {
            if (!shutdown_expected()) return 0;
            set_last_error("connection closed by peer");
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        set_last_error(errno_text("receive", errno));
        return -1;
    }
}

void SocketTransport::send_until(const uint8_t* data, size_t n, Deadline deadline) {
    SendProgress progress;
    FrameSend frame(*this, data, n, deadline, progress, k_any_epoch);
    // The loop needs no body, as step() does the work and its result says whether the frame is
    // finished.
    while (!frame.step(deadline)) {
    }
}

// Makes one write and returns how much the socket took, which may be less than n. A result of 0
// from a full socket means wait_writable() comes next, then another call with the rest.
size_t SocketTransport::write_now(const uint8_t* data, size_t n, Epoch epoch) {
    std::shared_lock hold(m_fd_mutex);
    for (;;) {
        int fd = m_fd.load();
        if (fd < 0) throw TransportError("send on a closed socket", EBADF);
        // Checked under the same lock as the load of the descriptor, and again after an
        // interrupted send, so adopt() cannot swap the connection between the check and the write.
        refuse_unless_serving(epoch);
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; with it the call fails with EPIPE and becomes an
        // exception.
        ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw TransportError(errno_text("send", errno), errno);
    }
}

bool SocketTransport::wait_writable(Deadline until, Epoch epoch) {
    std::shared_lock hold(m_fd_mutex);
    int fd = m_fd.load();
    if (fd < 0) throw TransportError("send on a closed socket", EBADF);
    refuse_unless_serving(epoch);
    // Watches the closed signal but not the cancel one: cancel() ends receives and leaves a send
    // waiting.
    pollfd p[2] = {{fd, POLLOUT, 0}, {m_closed_fd, POLLIN, 0}};
    for (;;) {
        int wait = -1;
        if (until != Deadline::max()) {
            // Rounded up, unlike remaining_ms(): with 0.4 ms left a wait of 0 would spin until the
            // deadline, while 1 ms sleeps past it. A poll() that times out comes back here and
            // returns false.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        int k = ::poll(p, 2, wait);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) throw TransportError(errno_text("poll", errno), errno);
        if ((p[1].revents & POLLIN) || (p[0].revents & POLLNVAL)) throw TransportError("send on a closed socket", EBADF);
        // Room, or an error or hang-up that the next write reports.
        if (k > 0) return true;
    }
}

// Starts a non-blocking connect, polls until the socket settles, then asks for the result. The new
// descriptor stays local until it succeeds, so a failed attempt leaves the transport's current
// socket untouched and each failing path must close fd itself.
void TcpTransport::connect(const std::string& ip, int port, double timeout_s, const std::function<bool()>& between_slices,
                           int slice_ms, const ConnectGiveUp& give_up) {
    in_addr addr{};
    if (!resolve_v4(ip, &addr)) throw NetworkConnectError("cannot resolve " + ip, EINVAL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw TransportError(errno_text("socket", errno), errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {give_up.fd, POLLIN, 0}};
            // Without a give-up descriptor its entry is not polled, its revents stay 0 and
            // give_up.now() is never called.
            const nfds_t watched = give_up.fd >= 0 ? 2 : 1;
            const auto start = std::chrono::steady_clock::now();
            const auto deadline = start + std::chrono::milliseconds(timeout_s < 0 ? 0 : static_cast<long>(timeout_s * 1000.0));
            int r;
            bool ready = false;
            for (;;) {
                int ms = timeout_s < 0 ? -1 : remaining_ms(deadline);
                // With a time-out of 250 ms and slices of 100 ms the waits are about 100, 100 and
                // 50 ms, and between_slices() is asked after the first two.
                if (between_slices && (ms < 0 || ms > slice_ms)) ms = slice_ms;
                r = ::poll(p, watched, ms);
                // Asked to give up while it waited: the socket's own outcome no longer matters.
                if (r > 0 && (p[1].revents & POLLIN) && give_up.now()) {
                    ::close(fd);
                    throw NetworkConnectError("connect given up: the link is being ended", ECANCELED);
                }
                // A signal that cut the poll short is looked at now, not a whole slice later; the
                // time-out is a bound, not exact.
                const bool cut = r < 0 && errno == EINTR;
                ready = r > 0 && p[0].revents;
                if (!cut && (r < 0 || ready || (timeout_s >= 0 && remaining_ms(deadline) == 0))) break;
                if (between_slices && !between_slices()) {
                    ::close(fd);
                    throw ConnectInterrupted();
                }
            }
            if (r >= 0 && !ready) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                // Writability only says that the attempt has ended. SO_ERROR says how, and
                // overwrites the EINPROGRESS held in err: 0 means connected, anything else is
                // thrown below.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    if (err != 0) {
        ::close(fd);
        throw NetworkConnectError(errno_text("connect", err), err);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Only now is the earlier connection closed and replaced.
    adopt(fd);
}

void UdpTransport::bind(const std::string& ip, int port) {
    in_addr addr{};
    if (!resolve_v4(ip, &addr)) throw NetworkConnectError("cannot resolve " + ip, EINVAL);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw TransportError(errno_text("socket", errno), errno);
    // The address option has to be set before bind() to have any effect on it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        throw NetworkConnectError(errno_text("bind", err), err);
    }
    adopt(fd);
}

// The sender starts as zeros, so a time-out or cancel, which returns 0, reports an all-zero
// address and port 0. An empty datagram also returns 0, but with its real sender.
long UdpTransport::receive_from(uint8_t* buf, size_t cap, int timeout_ms, std::string* from_ip, int* from_port) {
    sockaddr_in from{};
    long n = receive_impl(buf, cap, timeout_ms, &from);
    if (n >= 0) {
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (from_ip) *from_ip = text;
        if (from_port) *from_port = ntohs(from.sin_port);
    }
    return n;
}

void UdpTransport::send(const uint8_t*, size_t) {
    throw TransportError("the discovery socket has no peer; use send_broadcast", ENOTCONN);
}

std::vector<std::pair<std::string, std::string>> UdpTransport::broadcast_targets() {
    char host[256] = {0};
    // The last byte is kept out of the call's reach, so the name stays terminated even if it is
    // cut short.
    if (::gethostname(host, sizeof host - 1) != 0) throw TransportError(errno_text("gethostname", errno), errno);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    // The code carried here is the resolver's own, not an errno value.
    if (rc != 0) throw TransportError(std::string("cannot resolve the host's own name: ") + ::gai_strerror(rc), rc);
    std::vector<std::pair<std::string, std::string>> out;
    bool have_loopback = false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        const in_addr ad = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &ad, text, sizeof text);
        // The first octet decides: an address that reads 0x7F000101 in host order gives 0x7F,
        // which is 127.
        const bool loopback = (ntohl(ad.s_addr) >> 24) == 127;
        have_loopback = have_loopback || loopback;
        out.emplace_back(text, loopback ? "127.255.255.255" : "255.255.255.255");
    }
    ::freeaddrinfo(res);
    if (!have_loopback) out.emplace_back("127.0.0.1", "127.255.255.255");
    return out;
}

size_t UdpTransport::send_broadcast(const uint8_t* data, size_t n, int port) {
    return send_broadcast_to(broadcast_targets(), data, n, port);
}

size_t UdpTransport::send_broadcast_to(const Targets& targets, const uint8_t* data, size_t n, int port) {
    size_t sent = 0;
    int first_err = 0;
    std::string first_text;
    // Each target gets its own socket, because the source address is fixed by bind(). One that
    // fails does not stop the rest.
    for (const auto& [src, dst] : targets) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int err = 0;
        const char* step = "socket";
        if (fd < 0) {
            err = errno;
        } else {
            int one = 1;
            sockaddr_in from{}, to{};
            // The source port stays 0, so the system picks a free one for each socket.
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton(AF_INET, src.c_str(), &from.sin_addr);
            to.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
            // The system refuses a send to a broadcast address from a socket without this option.
            if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
                err = errno, step = "broadcast option";
            } else if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                err = errno, step = "bind";
            } else if (::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                err = errno, step = "sendto";
            }
            ::close(fd);
        }
        if (err == 0) {
            ++sent;
        } else if (first_err == 0) {
            first_err = err;
            first_text = errno_text(step, err) + " (" + src + " -> " + dst + ")";
        }
    }
    // With two targets of which one fails, the result is 1 and the error is dropped. An empty
    // target list returns 0 without throwing.
    if (sent == 0 && first_err != 0) throw TransportError(first_text, first_err);
    return sent;
}

}  // namespace vz::comm
