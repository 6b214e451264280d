// Receiver: the gate, filing over TCP/UDP/USB, one loss report, USB faults that are not a loss, idle
// cost and stop latency.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "fake_libusb.h"
#include "usb_faults.h"
#include "vozid/comm/native/frame.h"
#include "vozid/comm/native/net_transport.h"
#include "vozid/comm/native/receiver.h"
#include "vozid/comm/native/usb_transport.h"

using namespace vz::comm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Bytes frame_of(uint32_t cmd, const Bytes& payload) { return build_frame(cmd, payload.data(), payload.size()); }

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
std::chrono::milliseconds time_of(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// A receiver on a TCP channel to an in-test peer.
class TcpReceiver : public ::testing::Test {
protected:
    DevicePools pools;
    std::atomic<int> lost_reports{0};
    Receiver rx{pools, 1536, [this](const std::string&) { ++lost_reports; }};
    std::shared_ptr<TcpTransport> tcp = std::make_shared<TcpTransport>();
    int listen_fd = -1, peer = -1;

    void SetUp() override {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listen_fd, 1);
        socklen_t len = sizeof sa;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        tcp->connect("127.0.0.1", ntohs(sa.sin_port), 5.0);
        peer = ::accept(listen_fd, nullptr, nullptr);
    }
    void TearDown() override {
        rx.stop();
        if (peer >= 0) ::close(peer);
        ::close(listen_fd);
    }
    void peer_send(const Bytes& b) { ASSERT_EQ(::send(peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
};

}  // namespace

TEST_F(TcpReceiver, GateHoldsTheThreadUntilConnectAndAfterDisconnect) {
    peer_send(frame_of(100, {1}));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(pools.peek_echo(100));  // the gate is closed: nothing is read
    rx.open_gate(tcp);
    EXPECT_EQ(pools.wait_echo(100, Clock::now() + 2s), Bytes({1}));

    auto t = rx.close_gate();
    EXPECT_EQ(t, tcp);
    peer_send(frame_of(101, {2}));
    EXPECT_FALSE(pools.wait_echo(101, Clock::now() + 50ms));
    // The transport is free to close now; the half frame it held survives a reconnect of the same object.
    rx.open_gate(tcp);
    EXPECT_EQ(pools.wait_echo(101, Clock::now() + 2s), Bytes({2}));

    // Frames split across reads and streaming frames are sorted as they complete.
    Bytes f = frame_of(129, {1, 0, 0x41});
    peer_send(Bytes(f.begin(), f.begin() + 3));
    std::this_thread::sleep_for(10ms);
    peer_send(Bytes(f.begin() + 3, f.end()));
    EXPECT_EQ(pools.pop(StreamKey::pair(129, 1), 5, Clock::now() + 2s), std::vector<Bytes>{Bytes({0x41})});
    EXPECT_EQ(lost_reports, 0);
}

TEST_F(TcpReceiver, PeerCloseIsReportedOnceAndIdleCostsNothing) {
    rx.open_gate(tcp);
    // Idle with the gate open: the thread blocks in the receive.
    double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(cpu_seconds() - cpu0, 0.05);

    ::close(peer);
    peer = -1;
    for (int i = 0; i < 200 && !rx.connection_lost(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(rx.connection_lost());
    cpu0 = cpu_seconds();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lost_reports, 1);  // once, not once per pass
    EXPECT_LT(cpu_seconds() - cpu0, 0.05);
    // Disconnect after a loss does not wait for anything.
    EXPECT_LT(time_of([&] { rx.close_gate(); }), 100ms);
    tcp->close();
}

TEST_F(TcpReceiver, StopIsPromptInEveryState) {
    rx.open_gate(tcp);
    std::this_thread::sleep_for(20ms);  // blocked in a receive without limit
    EXPECT_LT(time_of([&] { rx.stop(); }), 100ms);
    EXPECT_FALSE(rx.running());
    rx.stop();  // again: nothing to do

    DevicePools other;
    Receiver parked(other, 512);
    EXPECT_LT(time_of([&] { parked.stop(); }), 100ms);
}

// Every stop from several threads at once returns once the thread has ended, which is joined once.
TEST_F(TcpReceiver, StopsAtOnceFromSeveralThreads) {
    rx.open_gate(tcp);
    std::atomic<int> ready{0};
    auto stop = [&] {
        ++ready;
        while (ready < 4) std::this_thread::yield();
        rx.stop();
        EXPECT_FALSE(rx.running());
    };
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i) others.emplace_back(stop);
    stop();
    for (auto& t : others) t.join();
}

// A gate opened with another transport while the thread reads one: the thread leaves the one it reads
// for the new one, so what comes on the new one is filed, and a disconnect then ends at once.
TEST_F(TcpReceiver, AGateOpenedWithAnotherTransportMovesTheThreadToIt) {
    rx.open_gate(tcp);
    std::this_thread::sleep_for(20ms);  // blocked in a receive on the first
    auto second = std::make_shared<TcpTransport>();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    second->connect("127.0.0.1", ntohs(sa.sin_port), 5.0);
    int second_peer = ::accept(listen_fd, nullptr, nullptr);
    rx.open_gate(second);
    Bytes f = frame_of(102, {3});
    ASSERT_EQ(::send(second_peer, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    auto filed = pools.wait_echo(102, Clock::now() + 2s);
    tcp->close();  // so that a thread still on the first transport comes back and the test can end
    EXPECT_EQ(filed, Bytes({3}));
    EXPECT_LT(time_of([&] { rx.close_gate(); }), 100ms);
    second->close();
    ::close(second_peer);
}

// A receive that never returns (a transport served from the process itself, which no longer answers at
// its exit): a bounded stop gives up on the thread, and what that receive brings later is filed nowhere.
TEST(StuckReceiver, ABoundedStopGivesUpAndNothingIsFiledAfterIt) {
    struct Stuck : Transport {
        std::mutex m;
        std::condition_variable cv;
        bool in = false, freed = false;
        long receive(uint8_t* buf, size_t, int) override {
            std::unique_lock lock(m);
            in = true;
            cv.notify_all();
            cv.wait(lock, [&] { return freed; });
            Bytes f = frame_of(100, {9});
            std::copy(f.begin(), f.end(), buf);
            return static_cast<long>(f.size());
        }
        void send(const uint8_t*, size_t) override {}
        void cancel() override {}  // ignored, as a call stuck in a library ignores it
        void close() override {}
        bool is_open() const override { return true; }
    };
    DevicePools pools;
    Receiver rx(pools, 64);
    auto stuck = std::make_shared<Stuck>();
    rx.open_gate(stuck);
    {
        std::unique_lock lock(stuck->m);
        stuck->cv.wait(lock, [&] { return stuck->in; });
    }
    EXPECT_FALSE(rx.stop_until(Clock::now() + 50ms));
    {
        std::lock_guard lock(stuck->m);
        stuck->freed = true;
    }
    stuck->cv.notify_all();
    rx.stop();  // the thread came back: now it ends
    EXPECT_FALSE(pools.peek_echo(100));
    EXPECT_EQ(rx.frames_filed(), 0u);
}

// The owner of a receiver may lose its last reference inside the loss report, on the receiving thread
// itself: the receiver is destroyed there, and the process must neither abort nor touch freed memory.
TEST_F(TcpReceiver, LossReportMayDestroyTheReceiver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct Owner {
                DevicePools pools;
                std::unique_ptr<Receiver> rx;
            };
            std::atomic<bool> dropped{false};
            auto held = std::make_shared<Owner>();
            held->rx = std::make_unique<Receiver>(held->pools, 1536, [&](const std::string&) {
                held.reset();  // the last reference goes on the receiving thread
                dropped = true;
            });
            held->rx->open_gate(tcp);
            ::close(peer);
            for (int i = 0; i < 400 && !dropped; ++i) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(50ms);  // room for the thread to run on and end
            std::exit(dropped ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// glibc hands a joined thread's id to the next thread it starts. A receiver whose thread was joined and
// that is then destroyed on such a thread must not take that thread for its own (whose destruction
// detaches): there is no thread left to detach, and the process would abort.
TEST_F(TcpReceiver, DestroyedOnAThreadThatTookItsJoinedThreadsIdEndsCleanly) {
    DevicePools own;
    std::atomic<std::thread::id> its_id{};
    auto doomed = std::make_unique<Receiver>(own, 1536, [&](const std::string&) {
        its_id = std::this_thread::get_id();  // a loss is reported on the receiving thread
    });
    doomed->open_gate(tcp);
    ::close(peer);
    peer = -1;
    for (int i = 0; i < 400 && its_id.load() == std::thread::id(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(its_id.load(), std::thread::id());
    doomed->close_gate();
    doomed->stop();  // joined: its id is free to be handed on
    bool took_its_id = false;
    std::thread([&] {
        took_its_id = std::this_thread::get_id() == its_id.load();
        doomed.reset();
    }).join();
    tcp->close();
    if (!took_its_id) GTEST_SKIP() << "this C library did not hand the joined thread's id to the next thread";
}

TEST(UdpReceiver, DatagramsFileAndDisconnectDoesNotHang) {
    DevicePools pools;
    Receiver rx(pools, 512);
    auto udp = std::make_shared<UdpTransport>();
    udp->bind("127.0.0.1", 0);
    rx.open_gate(udp);
    Bytes two = frame_of(252, {1, 7, 7});
    Bytes second = frame_of(253, {1, 8});
    two.insert(two.end(), second.begin(), second.end());
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udp->local_port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(s, two.data(), two.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    for (int i = 0; i < 200 && rx.frames_filed() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pools.snapshot_bcst(252), std::vector<Bytes>{Bytes({7, 7})});
    EXPECT_EQ(pools.snapshot_bcst(253), std::vector<Bytes>{Bytes({8})});
    // A datagram socket cannot be shut down; disconnecting must neither hang nor leave it open.
    EXPECT_LT(time_of([&] { rx.close_gate()->close(); }), 100ms);
    EXPECT_FALSE(udp->is_open());
    EXPECT_FALSE(rx.gate_open());
    EXPECT_FALSE(rx.connection_lost());
}

TEST(UsbReceiver, UnplugIsReportedOnce) {
    fs::path dir = fs::temp_directory_path() / ("vozid_rx_usb_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(VOZID_FAKE_USB, dir / "libusb-1.0.so", fs::copy_options::overwrite_existing);
    {
        UsbLibraryLoad load = load_usb_library(dir.string());
        ASSERT_TRUE(load.lib);
        void* h = ::dlopen(load.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto* st = reinterpret_cast<fakeusb_state* (*)()>(::dlsym(h, "fakeusb_state"))();
        ::dlclose(h);

        DevicePools pools;
        std::atomic<int> reports{0};
        std::string why;
        Receiver rx(pools, k_usb_pkt_size, [&](const std::string& r) {
            why = r;
            ++reports;
        });
        std::shared_ptr<Transport> usb = UsbTransport::open(load.lib, "default");
        rx.open_gate(usb);
        std::this_thread::sleep_for(30ms);
        FakeUsbScript(st)->unplugged = 1;
        for (int i = 0; i < 200 && !rx.connection_lost(); ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(reports, 1);
        EXPECT_NE(why.find("NO_DEVICE"), std::string::npos);
        FakeUsbScript(st)->unplugged = 0;
        rx.close_gate();
        rx.open_gate(usb);  // reconnecting clears the loss; stop is prompt while a USB read is armed
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(rx.connection_lost());
        EXPECT_LT(time_of([&] { rx.stop(); }), 100ms);
    }
    fs::remove_all(dir);
}

// Pops until n items came from the queue under `key` or two seconds passed.
static std::vector<Bytes> pop_n(DevicePools& pools, const StreamKey& key, size_t n) {
    std::vector<Bytes> out;
    auto deadline = Clock::now() + 2s;
    while (out.size() < n && Clock::now() < deadline)
        for (Bytes& b : pools.pop(key, n - out.size(), deadline)) out.push_back(std::move(b));
    return out;
}

// A receiver on the stand-in libusb's first device, with the stand-in's state at hand: once the gate
// is open the receiving thread reads that state, so script it through FakeUsbScript from then on.
class FakeUsbReceiver : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("vozid_rx_usbf_" + std::to_string(::getpid()));
    UsbLibraryLoad load;
    fakeusb_state* st = nullptr;
    DevicePools pools;
    std::atomic<int> reports{0};
    std::string why;
    std::unique_ptr<Receiver> rx;
    std::shared_ptr<Transport> usb;

    void SetUp() override {
        fs::create_directories(dir);
        fs::copy_file(VOZID_FAKE_USB, dir / "libusb-1.0.so", fs::copy_options::overwrite_existing);
        load = load_usb_library(dir.string());
        ASSERT_TRUE(load.lib);
        void* h = ::dlopen(load.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        st = reinterpret_cast<fakeusb_state* (*)()>(::dlsym(h, "fakeusb_state"))();
        ::dlclose(h);
        rx = std::make_unique<Receiver>(pools, k_usb_pkt_size, [this](const std::string& r) {
            why = r;
            ++reports;
        });
        usb = UsbTransport::open(load.lib, "default");
    }
    void TearDown() override {
        rx.reset();
        usb.reset();
        load = {};
        fs::remove_all(dir);
    }
};

// Each fault once between packets of a stream, then a run of wire errors each followed by an idle
// read: every frame is filed in order and the connection is never reported lost.
TEST_F(FakeUsbReceiver, TransientFaultsKeepTheConnectionAndTheOrder) {
    std::vector<Bytes> sent;
    int script = 0;
    for (const auto& fault : usb_faults::k_transient) {
        st->faults[0][script++] = fault.code;
        st->faults[0][script++] = 0;  // then one packet: a whole 64-byte frame
        Bytes payload(58, static_cast<uint8_t>(sent.size()));
        payload[0] = 1;
        payload[1] = 0;
        Bytes f = frame_of(129, payload);
        ASSERT_EQ(f.size(), 64u);
        std::copy(f.begin(), f.end(), st->to_read + st->to_read_len);
        st->to_read_len += 64;
        sent.emplace_back(payload.begin() + 2, payload.end());
    }
    // Errors that alternate with reads that merely time out are not "in a row", however long.
    const int spaced = (k_usb_fault_limit + 2);
    for (int i = 0; i < spaced; ++i) {
        st->faults[0][script++] = -1;
        st->faults[0][script++] = 0;
    }
    st->faults_len[0] = script;
    rx->open_gate(usb);
    EXPECT_EQ(pop_n(pools, StreamKey::pair(129, 1), sent.size()), sent);
    auto faults_taken = [&] { return FakeUsbScript(st)->faults_pos[0]; };
    for (int i = 0; i < 400 && faults_taken() < script; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(faults_taken(), script);
    std::this_thread::sleep_for(50ms);  // the last idle read and the one after it
    EXPECT_EQ(FakeUsbScript(st)->clear_halts[0], 1);
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(rx->connection_lost());
    // Still reading: a frame after the faults arrives too.
    Bytes last = frame_of(129, {1, 0, 0x55});
    {
        FakeUsbScript s(st);
        std::copy(last.begin(), last.end(), s->to_read + s->to_read_len);
        s->to_read_len += static_cast<int>(last.size());
    }
    EXPECT_EQ(pop_n(pools, StreamKey::pair(129, 1), 1), std::vector<Bytes>{Bytes({0x55})});
}

// Whether a reader asked to catch up with `t` says that it has, within `within`: the reader's own answer,
// as reach() never judges by the clock while a reader reads.
static bool caught_up(DevicePools& pools, Clock::time_point t, Clock::duration within) {
    const auto end = Clock::now() + within;
    while (pools.reach() < t && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return pools.reach() >= t;
}

// Asked to catch up, a USB reader cannot tell how much has come; a device that never stops sending, faster
// than the host reads, still lets the catch-up end (a wait for a reply judged at its deadline would
// otherwise hang on the wait's own fallback to the clock), and one that sends nothing lets it end at its
// first empty read.
TEST_F(FakeUsbReceiver, ACatchUpEndsWhetherTheDeviceKeepsSendingOrSendsNothing) {
    FakeUsbScript(st)->packets_per_ms = k_usb_packets_per_ms;
    for (const bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "a device that keeps sending" : "a silent device");
        if (sending) {
            FakeUsbScript s(st);
            Bytes f = frame_of(129, {1, 0, 0x77});
            std::copy(f.begin(), f.end(), s->to_read);
            s->to_read_len = static_cast<int>(f.size());
            s->to_read_pos = 0;
            s->to_read_loop = 1;
        }
        rx->open_gate(usb);
        if (sending) ASSERT_FALSE(pop_n(pools, StreamKey::pair(129, 1), 1).empty());
        const Clock::time_point asked = Clock::now();
        CatchUpAsk ask;
        pools.ask_reach(asked, ask);
        EXPECT_TRUE(caught_up(pools, asked, 5s));
        rx->close_gate();
        FakeUsbScript(st)->to_read_loop = 0;
    }
}

// Asked to catch up while the device keeps sending at its pace, a USB reader files all that had come before
// it says it caught up, and reads it in a few reads, not on through what keeps coming. What had come is more
// than the bus carries in one read's time-out, so the first reads end by their time-out with the rest still
// in the device.
TEST_F(FakeUsbReceiver, ACatchUpReadsWhatHadComeNotWhatKeepsComing) {
    {
        FakeUsbScript s(st);
        s->packets_per_ms = k_usb_packets_per_ms;
        Bytes f = frame_of(129, {2, 0, 0x77});
        std::copy(f.begin(), f.end(), s->trickle);
        s->trickle_len = static_cast<int>(f.size());
    }
    rx->open_gate(usb);
    ASSERT_FALSE(pop_n(pools, StreamKey::pair(129, 2), 1).empty());  // the device sends
    std::vector<Bytes> had;
    const Clock::time_point asked = Clock::now();
    int reads = 0;
    {
        FakeUsbScript s(st);  // the reader's next read finds what had come by the ask
        for (uint8_t i = 0; i < 40; ++i) {
            Bytes payload(58, i);
            payload[0] = 1;
            payload[1] = 0;
            Bytes f = frame_of(129, payload);
            std::copy(f.begin(), f.end(), s->to_read + s->to_read_len);
            s->to_read_len += static_cast<int>(f.size());
            had.emplace_back(payload.begin() + 2, payload.end());
        }
        reads = s->read_calls;
    }
    // What the reader had filed when it said it caught up (the hook runs on its thread then, before it reads on).
    struct Seen {
        Receiver* rx;
        uint64_t from;
        std::atomic<long> filed{-1};
    } seen{rx.get(), rx->frames_filed()};
    pools.register_waiter(
        999, [](void* ctx) {
            auto* s = static_cast<Seen*>(ctx);
            s->filed = static_cast<long>(s->rx->frames_filed() - s->from);
            return true;
        },
        &seen, DevicePools::k_from_now, {}, asked);
    {
        CatchUpAsk ask;
        FakeUsbScript s(st);
        pools.ask_reach(asked, ask);
    }
    ASSERT_TRUE(caught_up(pools, asked, 5s));
    reads = FakeUsbScript(st)->read_calls - reads;
    EXPECT_GE(seen.filed.load(), static_cast<long>(had.size())) << "it said it caught up before it read what had come";
    EXPECT_EQ(pools.pop(StreamKey::pair(129, 1), had.size() + 1, Clock::now()), had);
    EXPECT_LE(reads, 8) << "what kept coming was read too";
}

TEST_F(FakeUsbReceiver, FaultsPastTheBoundOrAGoneDeviceAreReportedOnce) {
    const auto window = std::chrono::milliseconds(k_usb_fault_window_ms);
    for (const auto& c : usb_faults::k_persistent) {
        SCOPED_TRACE(c.name);
        reports = 0;
        rx->open_gate(usb);
        std::this_thread::sleep_for(30ms);
        auto t0 = std::chrono::steady_clock::now();
        FakeUsbScript(st)->fault_always[0] = c.code;
        while (!rx->connection_lost() && std::chrono::steady_clock::now() - t0 < 2s) std::this_thread::sleep_for(1ms);
        auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(rx->connection_lost());
        if (c.at_once) EXPECT_LT(took, window / 2); else EXPECT_GE(took, window);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(reports, 1);
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        {
            FakeUsbScript s(st);
            s->fault_always[0] = 0;
            s->halted[0] = 0;
        }
        rx->close_gate();
    }
}
