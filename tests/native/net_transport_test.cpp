// TCP and UDP transports over loopback against a tiny in-test peer.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "vozid/comm/native/net_transport.h"
#include "vozid/comm/native/sender.h"

using namespace vz::comm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

size_t open_fds() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

sockaddr_in loopback(int port, const char* ip = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A listening socket on an ephemeral loopback port; accept() gives the peer's end.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in sa = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 4);
        port = bound_port(fd);
    }
    ~Listener() { ::close(fd); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// A connected pair: the transport and the peer's socket.
struct TcpPair : ::testing::Test {
    Listener listener;
    TcpTransport tcp;
    int peer = -1;
    void SetUp() override {
        tcp.connect("127.0.0.1", listener.port, 5.0);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
    }
};

}  // namespace

TEST_F(TcpPair, LargeSendArrivesWholeThroughPartialSends) {
    // Far more than the socket buffers hold: the non-blocking send must complete partial writes.
    std::vector<uint8_t> big(8 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(4096);
        while (got.size() < big.size()) {
            ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if (got.size() % (1 << 20) < 4096) std::this_thread::sleep_for(5ms);  // a slow reader
        }
    });
    tcp.send(big.data(), big.size());
    reader.join();
    EXPECT_TRUE(got == big);
}

TEST_F(TcpPair, ReceiveTimesOutWakesOnCancelAndReportsPeerClose) {
    uint8_t buf[64];
    auto t0 = Clock::now();
    EXPECT_EQ(tcp.receive(buf, sizeof buf, 30), 0);
    EXPECT_GE(Clock::now() - t0, 25ms);

    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        tcp.cancel();
    });
    t0 = Clock::now();
    EXPECT_EQ(tcp.receive(buf, sizeof buf, -1), 0);  // blocked without limit until cancel
    canceller.join();
    EXPECT_LT(Clock::now() - t0, 1s);

    // Half a frame gives nothing; the rest gives the frame.
    const uint8_t half[] = {2, 0, 1}, rest[] = {0x30, 13, 10};
    std::vector<Transport::SplitFrame> frames;
    ASSERT_EQ(::send(peer, half, sizeof half, 0), 3);
    EXPECT_EQ(tcp.receive_and_split(1536, 1000, frames), 3);
    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(::send(peer, rest, sizeof rest, 0), 3);
    EXPECT_EQ(tcp.receive_and_split(1536, 1000, frames), 3);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, 0x30u);

    ::close(peer);
    peer = -1;
    EXPECT_EQ(tcp.receive(buf, sizeof buf, -1), -1);
    EXPECT_EQ(tcp.receive(buf, sizeof buf, -1), -1);  // at once, every time
    EXPECT_FALSE(tcp.last_error().empty());
    const uint8_t noise[] = {7};
    tcp.splitter().feed(noise, 1);
    EXPECT_EQ(tcp.receive_and_split(1536, -1, frames), -1);
    EXPECT_EQ(tcp.pending(), std::vector<uint8_t>{7});  // the buffer keeps what it held
}

TEST_F(TcpPair, CloseWhileReceivingEndsTheReceive) {
    std::atomic<long> result{1};
    std::thread rx([&] {
        uint8_t buf[64];
        result = tcp.receive(buf, sizeof buf, -1);
    });
    std::this_thread::sleep_for(30ms);
    auto t0 = Clock::now();
    tcp.close();
    rx.join();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_LE(result, 0);
    uint8_t buf[4];
    EXPECT_EQ(tcp.receive(buf, sizeof buf, -1), -1);
    EXPECT_THROW(tcp.send(buf, 1), TransportError);
    EXPECT_EQ(tcp.shutdown_error(), 0);
}

TEST_F(TcpPair, SendsToAPeerThatReadsNothingEndByTheirDeadlineOrByClose) {
    std::vector<uint8_t> big(64 << 20);  // more than both socket buffers hold
    auto t0 = Clock::now();
    EXPECT_THROW(tcp.send_until(big.data(), big.size(), Clock::now() + 100ms), SendTimeout);
    EXPECT_LT(Clock::now() - t0, 2s);
    // One send waits without a deadline; another waits behind it for its own.
    std::atomic<bool> ended{false};
    std::thread stuck([&] {
        EXPECT_THROW(tcp.send(big.data(), big.size()), TransportError);
        ended = true;
    });
    std::this_thread::sleep_for(50ms);
    const uint8_t one[] = {1};
    EXPECT_THROW(tcp.send_until(one, 1, Clock::now() + 50ms), SendTimeout);
    EXPECT_FALSE(ended);
    t0 = Clock::now();
    tcp.close();
    stuck.join();
    EXPECT_LT(Clock::now() - t0, 1s);
}

// ---- frames left to the sender -------------------------------------------------------------------------

namespace {

// A frame of `n` bytes, all `tag`, so the peer can tell frames apart and see one cut into another.
std::vector<uint8_t> frame_of(uint8_t tag, size_t n) { return std::vector<uint8_t>(n, tag); }

// Everything the peer reads until `total` bytes came (or a second passed without any).
std::vector<uint8_t> read_all(int peer, size_t total) {
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (got.size() < total) {
        timeval tv{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// A frame sent with nobody waiting for it: what went at once in place, the rest handed to the sender.
std::shared_ptr<Outgoing> leave_to_sender(TcpTransport& tcp, const std::vector<uint8_t>& f, SendProgress& p,
                                          Clock::time_point deadline = Clock::time_point::max()) {
    FrameSend send(tcp, f.data(), f.size(), deadline, p, Transport::k_any_epoch);
    return send.try_now() ? nullptr : send.hand_over();
}

}  // namespace

TEST_F(TcpPair, AFrameHandedOverMidWayGoesFirstAndWholeAndWithdrawnOnesNeverGo) {
    // More than both socket buffers hold, so the first frame is cut by a full socket.
    const auto a = frame_of(0xA1, 32 << 20), b = frame_of(0xB2, 1000), c = frame_of(0xC3, 1000),
               d = frame_of(0xD4, 1000);
    SendProgress pa, pb, pc, pd;
    auto fa = leave_to_sender(tcp, a, pa);
    ASSERT_TRUE(fa);
    EXPECT_TRUE(pa.written);  // it began in place
    auto fb = leave_to_sender(tcp, b, pb);
    auto fc = leave_to_sender(tcp, c, pc);
    ASSERT_TRUE(fb && fc);
    EXPECT_FALSE(pb.written);
    // A blocking caller waits for the send lock behind them; one frame is withdrawn before it began.
    std::thread blocking([&] { tcp.send_until(d.data(), d.size(), Clock::now() + 10s); });
    EXPECT_TRUE(fc->withdraw());
    EXPECT_EQ(fc.use_count(), 1) << "a withdrawn frame stays in the queue behind one without a deadline";
    EXPECT_FALSE(fa->withdraw());
    std::atomic<int> woken{0};
    auto count = [](void* n) { ++*static_cast<std::atomic<int>*>(n); };
    fa->set_hook(count, &woken);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fa->end(), Outgoing::End::none);
    auto got = read_all(peer, a.size() + b.size() + d.size());
    blocking.join();
    ASSERT_EQ(got.size(), a.size() + b.size() + d.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    // b and d in either order, each whole.
    std::vector<uint8_t> rest(got.begin() + a.size(), got.end()), bd = b, db = d;
    bd.insert(bd.end(), d.begin(), d.end());
    db.insert(db.end(), b.begin(), b.end());
    EXPECT_TRUE(rest == bd || rest == db);
    EXPECT_EQ(fa->end(), Outgoing::End::sent);
    EXPECT_EQ(fb->end(), Outgoing::End::sent);
    EXPECT_EQ(fc->end(), Outgoing::End::withdrawn);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(fb->progress().written && fb->progress().last_byte >= fa->progress().last_byte);
    EXPECT_FALSE(fc->progress().written);
}

TEST_F(TcpPair, AFrameThatBeganEndsByItsDeadlineAndTheNextGoesWhole) {
    const auto a = frame_of(0xA1, 32 << 20), b = frame_of(0xB2, 1000);
    SendProgress pa, pb;
    const auto deadline = Clock::now() + 150ms;
    auto fa = leave_to_sender(tcp, a, pa, deadline);
    ASSERT_TRUE(fa);
    ASSERT_TRUE(pa.written);  // it began in place, and waits for room
    std::optional<Clock::time_point> told;
    Clock::time_point ended_at{};
    std::atomic<bool> ended{false};
    fa->on_end([&](std::optional<Clock::time_point> last) {
        told = last;
        ended_at = Clock::now();
        ended = true;
    });
    auto fb = leave_to_sender(tcp, b, pb);
    ASSERT_TRUE(fb);
    // A frame that waited for room would never end here: the peer reads nothing until the checks are done.
    while (!ended && Clock::now() < deadline + 10s) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ended) << "a frame that began waited for room past its deadline";
    // When the sender ended it, not when this thread saw that it had. The bound allows for the sender's
    // own wake-up, which under a sanitizer on a loaded two-core machine came 0.3 s and more late.
    EXPECT_LT(ended_at, deadline + 1s);
    EXPECT_EQ(fa->end(), Outgoing::End::failed);
    EXPECT_FALSE(told) << "a frame cut short never went out whole";
    // The peer reads again: what went of the first, then the next one whole.
    auto got = read_all(peer, a.size() + b.size());
    ASSERT_GE(got.size(), b.size());
    EXPECT_LT(got.size(), a.size() + b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.end() - b.size()));
    EXPECT_TRUE(std::all_of(got.begin(), got.end() - b.size(), [](uint8_t x) { return x == 0xA1; }));
    EXPECT_EQ(fb->end(), Outgoing::End::sent);
}

TEST_F(TcpPair, FramesLeftToTheSenderEndByTheirDeadlineOrAtOnceOnClose) {
    const auto a = frame_of(1, 32 << 20), b = frame_of(2, 10), c = frame_of(3, 10);
    SendProgress pa, pb, pc;
    auto fa = leave_to_sender(tcp, a, pa);
    // One behind it whose deadline comes while it waits: it never begins.
    auto fb = leave_to_sender(tcp, b, pb, Clock::now() + 100ms);
    auto fc = leave_to_sender(tcp, c, pc);
    ASSERT_TRUE(fa && fb && fc);
    std::this_thread::sleep_for(200ms);
    auto got = read_all(peer, a.size() + c.size());
    auto ac = a;
    ac.insert(ac.end(), c.begin(), c.end());
    EXPECT_TRUE(got == ac);
    EXPECT_EQ(fb->end(), Outgoing::End::failed);
    EXPECT_THROW(fb->rethrow(), SendTimeout);
    // Full again: a blocking caller that waits for the send lock, and the frames the sender holds, all end at close.
    auto fd = leave_to_sender(tcp, a, pa), fe = leave_to_sender(tcp, c, pc);
    ASSERT_TRUE(fd && fe);
    std::atomic<bool> ended{false};
    std::thread blocking([&] {
        EXPECT_THROW(tcp.send(c.data(), c.size()), TransportError);
        ended = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended);
    auto t0 = Clock::now();
    tcp.close();
    blocking.join();
    EXPECT_LT(Clock::now() - t0, 1s);
    for (auto& f : {fd, fe}) {
        EXPECT_EQ(f->end(), Outgoing::End::failed);
        EXPECT_THROW(f->rethrow(), TransportError);
    }
    // A frame handed over once the channel closed ends at once.
    FrameSend late(tcp, c.data(), c.size(), Clock::time_point::max(), pc, Transport::k_any_epoch);
    EXPECT_EQ(late.hand_over()->end(), Outgoing::End::failed);
}

// A reconnect while frames of the old connection's calls are stuck: the rest of one begun, one left to the
// sender and one whose caller waits for the send lock all end, and the new connection gets none of their bytes;
// a frame of the new epoch goes through it, and none goes once that epoch ended, even on an open socket.
TEST_F(TcpPair, FramesOfAnEndedEpochNeverReachTheNextConnection) {
    auto link = std::make_shared<LinkEpochs>();
    const Epoch first = link->begin(true);
    tcp.serve(link, first);
    const auto a = frame_of(0xA1, 32 << 20), b = frame_of(0xB2, 1000), c = frame_of(0xC3, 1000);
    SendProgress pa, pb, pc;
    FrameSend begun(tcp, a.data(), a.size(), Clock::time_point::max(), pa, first);
    EXPECT_FALSE(begun.try_now());
    ASSERT_TRUE(pa.written);  // part-way, holding the send lock
    std::atomic<bool> in_line_ended{false};
    std::thread in_line([&] {
        FrameSend f(tcp, c.data(), c.size(), Clock::now() + 10s, pc, first);
        try {
            while (!f.step(Clock::now() + 50ms)) {
            }
        } catch (TransportError&) {
        }
        in_line_ended = true;
    });
    auto handed = begun.hand_over();
    FrameSend queued_send(tcp, b.data(), b.size(), Clock::time_point::max(), pb, first);
    auto queued = queued_send.hand_over();
    std::this_thread::sleep_for(50ms);

    link->end(first, LinkEnd::Disconnected);
    tcp.connect("127.0.0.1", listener.port, 5.0);
    const Epoch second = link->begin(true);
    tcp.serve(link, second);
    const int next = listener.accept();
    ASSERT_GE(next, 0);
    in_line.join();
    EXPECT_TRUE(in_line_ended);
    for (auto& f : {handed, queued}) EXPECT_EQ(f->end(), Outgoing::End::failed);

    const auto d = frame_of(0xD4, 100);
    SendProgress pd, pe;
    FrameSend now(tcp, d.data(), d.size(), Clock::time_point::max(), pd, second);
    EXPECT_TRUE(now.try_now());
    FrameSend stale(tcp, d.data(), d.size(), Clock::time_point::max(), pe, first);
    EXPECT_THROW(stale.step(Clock::now() + 50ms), StaleConnection);
    EXPECT_EQ(read_all(next, d.size() + 1), d);  // only the new epoch's frame came

    link->end(second, LinkEnd::LostNetwork);
    FrameSend lost(tcp, d.data(), d.size(), Clock::time_point::max(), pe, second);
    EXPECT_THROW(lost.step(Clock::now() + 50ms), StaleConnection);
    ::close(next);
}

TEST(Tcp, ConnectFailureReleasesSocketAndReconnectKeepsBuffer) {
    int port;
    {
        Listener gone;
        port = gone.port;
    }
    TcpTransport tcp;
    const size_t before = open_fds();
    auto t0 = Clock::now();
    EXPECT_THROW(tcp.connect("127.0.0.1", port, 5.0), NetworkConnectError);  // refused: at once
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(open_fds(), before);
    EXPECT_FALSE(tcp.is_open());

    Listener l;
    tcp.connect("127.0.0.1", l.port, 5.0);
    const uint8_t bytes[] = {9, 9};
    tcp.splitter().feed(bytes, 2);
    tcp.close();
    tcp.connect("127.0.0.1", l.port, 5.0);  // a new socket, the same receive buffer
    EXPECT_EQ(tcp.pending(), std::vector<uint8_t>({9, 9}));
    // A head torn by the connection before (its length ends where the next frame ends) joins no frame of
    // this one.
    const uint8_t head[] = {2, 0, 8, 0x42, 0xee, 0xee};
    tcp.splitter().feed(head, sizeof head);
    tcp.close();
    tcp.connect("127.0.0.1", l.port, 5.0);
    const uint8_t next[] = {2, 0, 2, 0x42, 7, 13, 10};
    tcp.splitter().feed(next, sizeof next);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got;
    tcp.splitter().split([&](uint32_t cmd, const uint8_t* p, size_t n) { got.push_back({cmd, {p, p + n}}); });
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{0x42, {7}}}));
    tcp.close();
    EXPECT_EQ(open_fds(), before + 1);  // the listener's own socket
}

// A peer that never answers: its accept queue is full (one connection waits in it), so it drops further
// handshakes.
struct SilentPeer {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    TcpTransport waiting;
    SilentPeer() {
        sockaddr_in sa = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 0);
        waiting.connect("127.0.0.1", port(), 5.0);
    }
    ~SilentPeer() { ::close(fd); }
    int port() const { return bound_port(fd); }
};

TEST(Tcp, ConnectToSilentPeerTimesOut) {
    SilentPeer peer;
    TcpTransport late;
    const size_t before = open_fds();
    auto t0 = Clock::now();
    try {
        late.connect("127.0.0.1", peer.port(), 0.3);
        ADD_FAILURE() << "connected through a full accept queue";
    } catch (const NetworkConnectError& e) {
        EXPECT_EQ(e.code(), ETIMEDOUT);
    }
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(open_fds(), before);
}

TEST(Tcp, ConnectGivesUpAtOnceWhenAskedAndNotWhenTheAskIsWithdrawn) {
    // A peer that never answers, and an eventfd that says when the connect may have to give up.
    SilentPeer peer;
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> asked{false};
    ConnectGiveUp give_up{efd, [&] { return asked.load(); }};
    auto signal = [&] {
        uint64_t one = 1;
        ASSERT_EQ(::write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    };
    TcpTransport late;
    const size_t before = open_fds();
    // Readable while the ask was withdrawn (read under the state the fd stands for): the connect goes on.
    std::thread withdrawn([&] {
        std::this_thread::sleep_for(50ms);
        signal();
        std::this_thread::sleep_for(20ms);
        uint64_t v;
        ASSERT_EQ(::read(efd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
    });
    auto t0 = Clock::now();
    EXPECT_THROW(late.connect("127.0.0.1", peer.port(), 0.3, {}, 100, give_up), NetworkConnectError);
    EXPECT_GE(Clock::now() - t0, 250ms);  // its own time-out
    withdrawn.join();
    // Asked while it waits: it gives up at once, the socket released.
    std::thread ask([&] {
        std::this_thread::sleep_for(100ms);
        asked = true;
        signal();
    });
    t0 = Clock::now();
    try {
        late.connect("127.0.0.1", peer.port(), 5.0, [] { return true; }, 50, give_up);
        ADD_FAILURE() << "connected through a full accept queue";
    } catch (const NetworkConnectError& e) {
        EXPECT_EQ(e.code(), ECANCELED);
    }
    EXPECT_LT(Clock::now() - t0, 1s);
    ask.join();
    // Asked before it began: it gives up at its first look.
    t0 = Clock::now();
    EXPECT_THROW(late.connect("127.0.0.1", peer.port(), 5.0, {}, 100, give_up), NetworkConnectError);
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(open_fds(), before);
    EXPECT_FALSE(late.is_open());
    ::close(efd);
}

TEST(Udp, BindReceiveAndPortConflict) {
    UdpTransport udp;
    udp.bind("127.0.0.1", 0);
    const int port = udp.local_port();
    ASSERT_GT(port, 0);
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port);
    const uint8_t dgram[] = {2, 0, 2, 0xFC, 1, 13, 10};
    ::sendto(sender, dgram, sizeof dgram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buf[512];
    std::string ip;
    int from_port = 0;
    EXPECT_EQ(udp.receive_from(buf, sizeof buf, 1000, &ip, &from_port), static_cast<long>(sizeof dgram));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(from_port, bound_port(sender));
    ::close(sender);

    // A socket that holds a port without sharing it makes bind fail, and nothing leaks.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = loopback(0, "0.0.0.0");
    ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any);
    UdpTransport other;
    const size_t before = open_fds();
    EXPECT_THROW(other.bind("", bound_port(holder)), NetworkConnectError);
    EXPECT_EQ(open_fds(), before);
    ::close(holder);

    // Closing an unconnected datagram socket is not a failure, and it is released.
    udp.close();
    EXPECT_EQ(udp.shutdown_error(), 0);
    EXPECT_FALSE(udp.is_open());
}

TEST(Udp, BroadcastReachesLoopbackListener) {
    // Only the loopback targets are sent to: the others broadcast on the host's own networks.
    UdpTransport::Targets loopback;
    for (const auto& t : UdpTransport::broadcast_targets())
        if (t.second == "127.255.255.255") loopback.push_back(t);
    ASSERT_FALSE(loopback.empty());

    // A listener bound to every interface, as an emulated device on 127.0.0.N would be.
    UdpTransport device;
    device.bind("0.0.0.0", 0);
    const uint8_t req[] = {2, 0, 2, 0xFC, 0, 13, 10};
    EXPECT_EQ(UdpTransport::send_broadcast_to(loopback, req, sizeof req, device.local_port()), loopback.size());
    uint8_t buf[64];
    EXPECT_EQ(device.receive(buf, sizeof buf, 2000), static_cast<long>(sizeof req));
    EXPECT_EQ(0, std::memcmp(buf, req, sizeof req));
    EXPECT_THROW(device.send(req, 1), TransportError);
}

TEST(Udp, BroadcastSkipsATargetItCannotSendFrom) {
    UdpTransport device;
    device.bind("0.0.0.0", 0);
    const uint8_t req[] = {2, 0, 2, 0xFC, 0, 13, 10};
    // 192.0.2.1 (a documentation address) is no address of this host: binding to it fails, nothing is sent
    // (and were it one, the loopback broadcast would still stay on this machine).
    const UdpTransport::Targets unusable{{"192.0.2.1", "127.255.255.255"}};
    UdpTransport::Targets targets = unusable;
    targets.emplace_back("127.0.0.1", "127.255.255.255");
    EXPECT_EQ(UdpTransport::send_broadcast_to(targets, req, sizeof req, device.local_port()), 1u);
    uint8_t buf[64];
    EXPECT_EQ(device.receive(buf, sizeof buf, 2000), static_cast<long>(sizeof req));
    try {
        UdpTransport::send_broadcast_to(unusable, req, sizeof req, device.local_port());
        ADD_FAILURE() << "no target could send, yet no error";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.code(), EADDRNOTAVAIL);
        EXPECT_NE(std::string(e.what()).find("192.0.2.1"), std::string::npos);
    }
}
