// USB transport against a stand-in libusb: library search order, device search, padding, reads,
// and what transfer faults do.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_libusb.h"
#include "usb_faults.h"
#include "vozid/comm/native/usb_transport.h"

using namespace vz::comm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using FakeState = fakeusb_state;

// A module folder with an ext_lib folder beside it, in a fresh temporary tree.
struct Tree {
    fs::path root = fs::temp_directory_path() / ("vozid_usb_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::path mod = root / "mod";
    fs::path ext = root / "ext_lib";
    Tree() {
        fs::create_directories(mod);
        fs::create_directories(ext);
    }
    ~Tree() { fs::remove_all(root); }
};

template <class F>
std::chrono::milliseconds time_of(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Joins a thread on every way out of a scope, a failed assertion's early return included: a thread
// left joinable would end the whole test binary.
class Joined {
public:
    explicit Joined(std::thread& t) : m_t(t) {}
    ~Joined() {
        if (m_t.joinable()) m_t.join();
    }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

private:
    std::thread& m_t;
};

FakeState* state_of(const UsbLibraryLoad& load) {
    void* h = ::dlopen(load.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    auto fn = reinterpret_cast<FakeState* (*)()>(::dlsym(h, "fakeusb_state"));
    ::dlclose(h);
    return fn ? fn() : nullptr;
}

}  // namespace

TEST(UsbLibrarySearch, OrderAndMissingReport) {
    enum Where { Beside, ExtLib, Neither, BrokenBeside };
    struct Case {
        const char* name;
        Where where;
        bool beside_missing, ext_missing;
    } cases[] = {
        {"beside_module", Beside, false, false},
        {"ext_lib_only", ExtLib, true, false},
        {"broken_file_beside_falls_through", BrokenBeside, true, false},
        {"system_default", Neither, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        if (c.where == Beside) fs::copy_file(VOZID_FAKE_USB, t.mod / "libusb-1.0.so");
        if (c.where == ExtLib || c.where == BrokenBeside) fs::copy_file(VOZID_FAKE_USB, t.ext / "libusb-1.0.so");
        if (c.where == BrokenBeside) fs::copy_file(VOZID_NOT_USB, t.mod / "libusb-1.0.so");  // loads, lacks the functions
        UsbLibraryLoad load = load_usb_library(t.mod.string());
        EXPECT_EQ(load.beside_missing, c.beside_missing);
        EXPECT_EQ(load.ext_lib_missing, c.ext_missing);
        if (c.where == Beside) {
            EXPECT_EQ(load.path, (t.mod / "libusb-1.0.so").string());
        }
        if (c.where == ExtLib || c.where == BrokenBeside) {
            EXPECT_EQ(load.path, t.mod.string() + "/../ext_lib/libusb-1.0.so");
        }
        if (c.where == Neither) {
            if (!load.lib) GTEST_SKIP() << "no system libusb-1.0: " << load.error;
            EXPECT_EQ(load.path, "libusb-1.0.so.0");
        } else {
            ASSERT_TRUE(load.lib);
            EXPECT_NE(state_of(load), nullptr);  // the stand-in, not the system's library
        }
    }
}

TEST(UsbLibrarySearch, ModuleDirIsTheLoadedFilesFolder) {
    EXPECT_EQ(fs::canonical(module_dir()), fs::canonical("/proc/self/exe").parent_path());
}

class UsbFake : public ::testing::Test {
protected:
    Tree tree;
    UsbLibraryLoad load;
    FakeState* st = nullptr;
    void SetUp() override {
        fs::copy_file(VOZID_FAKE_USB, tree.mod / "libusb-1.0.so");
        load = load_usb_library(tree.mod.string());
        ASSERT_TRUE(load.lib);
        st = state_of(load);
        ASSERT_NE(st, nullptr);
    }
};

TEST_F(UsbFake, ListAndOpenBySerial) {
    auto devs = list_usb_devices(*load.lib);
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0].serial, "SN-A");
    EXPECT_EQ(devs[1].product, "Tallo-B");
    EXPECT_EQ(st->opened[1], 0);  // a device of another vendor is never opened
    EXPECT_EQ(st->closed[0], 1);

    auto any = UsbTransport::open(load.lib, "default");
    EXPECT_EQ(any->serial_number(), "SN-A");
    any->close();
    EXPECT_EQ(st->released[0], 1);
    EXPECT_EQ(st->refs[0], 0);

    st->kernel_driver_active[2] = 1;
    auto b = UsbTransport::open(load.lib, "SN-B");
    EXPECT_EQ(b->serial_number(), "SN-B");
    EXPECT_EQ(b->product(), "Tallo-B");
    EXPECT_EQ(st->detached[2], 1);
    EXPECT_EQ(st->claimed[2], 1);
    EXPECT_THROW(UsbTransport::open(load.lib, "SN-X"), UsbConnectError);  // right serial, wrong vendor
    EXPECT_THROW(UsbTransport::open(load.lib, "SN-"), UsbConnectError);   // serials match exactly
    b.reset();
    EXPECT_EQ(st->released[2], 1);
    EXPECT_EQ(st->opened[2], st->closed[2]);  // every handle released
}

TEST_F(UsbFake, WritesArePaddedTo64) {
    auto t = UsbTransport::open(load.lib, "default");
    struct Case {
        size_t frame, written;
    } cases[] = {{10, 64}, {64, 64}, {70, 70}};
    for (const auto& c : cases) {
        st->written_len = 0;
        std::vector<uint8_t> frame(c.frame, 0xAB);
        t->send(frame.data(), frame.size());
        ASSERT_EQ(static_cast<size_t>(st->written_len), c.written);
        for (size_t i = 0; i < c.written; ++i) ASSERT_EQ(st->written[i], i < c.frame ? 0xAB : 0) << i;
    }
}

TEST_F(UsbFake, ReadsTimeOutCancelAndReportUnplug) {
    auto t = UsbTransport::open(load.lib, "default");
    for (int i = 0; i < 70; ++i) st->to_read[i] = static_cast<uint8_t>(i);
    st->to_read_len = 70;
    uint8_t buf[64];
    EXPECT_EQ(t->receive(buf, 64, 100), 64);
    EXPECT_EQ(t->receive(buf, 64, 100), 6);
    EXPECT_EQ(buf[5], 69);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t->receive(buf, 64, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);

    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        t->cancel();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t->receive(buf, 64, -1), 0);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

    st->unplugged = 1;
    EXPECT_EQ(t->receive(buf, 64, -1), -1);
    EXPECT_NE(t->last_error().find("NO_DEVICE"), std::string::npos);
    EXPECT_THROW(t->send(buf, 1), TransportError);
}

TEST_F(UsbFake, AFaultOnceIsRecoveredOnEitherEndpoint) {
    auto t = UsbTransport::open(load.lib, "default");
    for (const auto& f : usb_faults::k_transient) {
        SCOPED_TRACE(f.name);
        int halts[2] = {st->clear_halts[0], st->clear_halts[1]};
        for (int d = 0; d < 2; ++d) {
            st->faults[d][0] = f.code;
            st->faults_len[d] = 1;
            st->faults_pos[d] = 0;
        }
        st->to_read_len = st->to_read_pos = 0;
        for (int i = 0; i < 64; ++i) st->to_read[st->to_read_len++] = static_cast<uint8_t>(i + f.code);
        uint8_t buf[64];
        ASSERT_EQ(t->receive(buf, 64, 200), 64);  // the read is repeated within the same wait
        EXPECT_EQ(buf[63], static_cast<uint8_t>(63 + f.code));

        st->written_len = 0;
        uint8_t frame[5] = {2, 0, 1, 0x40, 13};
        ASSERT_NO_THROW(t->send(frame, sizeof frame));
        EXPECT_EQ(st->written_len, 64);  // written once, not twice
        EXPECT_EQ(st->written[3], 0x40);
        // Only a stall asks for the endpoint's halt to be cleared.
        EXPECT_EQ(st->clear_halts[0] - halts[0], f.code == usb_faults::k_pipe);
        EXPECT_EQ(st->clear_halts[1] - halts[1], f.code == usb_faults::k_pipe);
    }
}

TEST_F(UsbFake, ReadFaultsThatPersistOrAGoneDeviceEndTheRead) {
    auto t = UsbTransport::open(load.lib, "default");
    const auto window = std::chrono::milliseconds(k_usb_fault_window_ms);
    for (const auto& c : usb_faults::k_persistent) {
        SCOPED_TRACE(c.name);
        st->fault_always[0] = c.code;
        uint8_t buf[64];
        long n = 0;
        auto took = time_of([&] { n = t->receive(buf, 64, -1); });
        EXPECT_EQ(n, -1);
        EXPECT_NE(t->last_error().find(c.named), std::string::npos) << t->last_error();
        if (c.at_once) {
            EXPECT_LT(took, window / 2);
        } else {
            EXPECT_GE(took, window);
            EXPECT_LT(took, 20 * window);
            EXPECT_NE(t->last_error().find("in a row"), std::string::npos);
        }
        st->fault_always[0] = 0;
        st->halted[0] = 0;
        // The receiving thread is what parks on a failed read: the same transport reads again once the
        // fault has passed.
        st->to_read_len = st->to_read_pos = 0;
        st->to_read[st->to_read_len++] = 7;
        EXPECT_EQ(t->receive(buf, 64, 200), 1);
    }
}

TEST_F(UsbFake, WriteFaultsThatPersistOrAGoneDeviceEndTheConnection) {
    const auto window = std::chrono::milliseconds(k_usb_fault_window_ms);
    for (const auto& c : usb_faults::k_persistent) {
        SCOPED_TRACE(c.name);
        auto t = UsbTransport::open(load.lib, "default");
        std::vector<std::string> reports;
        t->on_lost([&](const std::string& why) { reports.push_back(why); });
        st->to_read_len = st->to_read_pos = 0;
        // A receiving thread blocked in its read, as the device's is.
        long read = 0;
        std::thread reader([&] {
            uint8_t in[64];
            read = t->receive(in, 64, 2000);
        });
        Joined join_reader(reader);
        FakeUsbScript(st)->fault_always[1] = c.code;
        uint8_t frame[5] = {2, 0, 1, 0x40, 13};
        auto took = time_of([&] {
            try {
                t->send(frame, sizeof frame);
                ADD_FAILURE() << "the write went through";
            } catch (const TransportError& e) {
                EXPECT_EQ(e.code(), c.code);
                ASSERT_EQ(reports.size(), 1u);  // told before the writer's caller hears of it
                EXPECT_EQ(reports[0], e.what());
            }
        });
        if (c.at_once) EXPECT_LT(took, window / 2); else EXPECT_GE(took, window);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(c.named), std::string::npos) << reports[0];
        reader.join();  // its read ends too, with the write's reason
        EXPECT_EQ(read, -1);
        EXPECT_EQ(t->last_error(), reports[0]);

        // Ended, though the fault has passed: no transfer either way, and no second report.
        {
            FakeUsbScript s(st);
            s->fault_always[1] = 0;
            s->halted[1] = 0;
            s->to_read_len = s->to_read_pos = 0;
            s->to_read[s->to_read_len++] = 7;
        }
        const int writes = st->write_calls;
        EXPECT_THROW(t->send(frame, sizeof frame), TransportError);
        EXPECT_EQ(st->write_calls, writes);
        uint8_t buf[64];
        EXPECT_EQ(t->receive(buf, 64, 200), -1);
        EXPECT_EQ(reports.size(), 1u);
    }
}

TEST_F(UsbFake, AWriteThatKeepsMovingNothingEndsTheConnectionByTheBound) {
    auto t = UsbTransport::open(load.lib, "default");
    std::vector<std::string> reports;
    t->on_lost([&](const std::string& why) { reports.push_back(why); });
    st->fault_always[1] = FAKEUSB_MOVES_NOTHING;
    uint8_t frame[5] = {2, 0, 1, 0x40, 13};
    auto took = time_of([&] { EXPECT_THROW(t->send_until(frame, sizeof frame, std::chrono::steady_clock::now() + 2s), TransportError); });
    st->fault_always[1] = 0;
    EXPECT_GE(took, std::chrono::milliseconds(k_usb_fault_window_ms));
    EXPECT_LT(took, 1s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("made no progress"), std::string::npos) << reports[0];
}

TEST_F(UsbFake, WriteTimeOutsAreWaitedOutUntilTheDeadline) {
    constexpr int k_timeout = -7;
    auto t = UsbTransport::open(load.lib, "default");
    std::vector<std::string> reports;
    t->on_lost([&](const std::string& why) { reports.push_back(why); });
    uint8_t frame[5] = {2, 0, 1, 0x40, 13};
    struct Case {
        const char* name;
        int listed;  // time-outs the next writes meet, one each
        bool always;  // every write times out
        bool sent;
    } cases[] = {
        {"a_few_then_none", 8, false, true},  // more than the fault bound allows of real faults
        {"every_write", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            FakeUsbScript s(st);
            s->written_len = 0;
            for (int i = 0; i < c.listed; ++i) s->faults[1][i] = k_timeout;
            s->faults_len[1] = c.listed;
            s->faults_pos[1] = 0;
            s->fault_always[1] = c.always ? k_timeout : 0;
        }
        const auto deadline = std::chrono::steady_clock::now() + 1500ms;
        auto took = time_of([&] {
            if (c.sent) {
                EXPECT_NO_THROW(t->send_until(frame, sizeof frame, deadline));
            } else {
                EXPECT_THROW(t->send_until(frame, sizeof frame, deadline), SendTimeout);
            }
        });
        EXPECT_EQ(st->written_len, c.sent ? 64 : 0);
        if (!c.sent) {
            EXPECT_GE(took, 1400ms);
        }
        EXPECT_LT(took, 1700ms);
        FakeUsbScript(st)->fault_always[1] = 0;
    }
    // Time-outs are no faults: the connection never ended, and writes go on without a reopen.
    EXPECT_TRUE(reports.empty());
    ASSERT_NO_THROW(t->send_until(frame, sizeof frame, std::chrono::steady_clock::now() + 200ms));
    EXPECT_EQ(st->written_len, 64);
    uint8_t buf[64];
    st->to_read_len = st->to_read_pos = 0;
    st->to_read[st->to_read_len++] = 7;
    EXPECT_EQ(t->receive(buf, 64, 200), 1);
}

TEST_F(UsbFake, AWriteLeftForTheDeviceEndsAtClose) {
    auto t = UsbTransport::open(load.lib, "default");
    FakeUsbScript(st)->fault_always[1] = -7;
    uint8_t frame[5] = {2, 0, 1, 0x40, 13};
    bool closed_error = false;
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        try {
            t->send(frame, sizeof frame);
        } catch (const SendTimeout&) {
        } catch (const TransportError&) {
            closed_error = true;
        }
        ended = true;
    });
    Joined join_writer(writer);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended);  // a device that takes nothing in is waited for, not given up on
    auto took = time_of([&] { t->close(); });
    writer.join();
    EXPECT_TRUE(closed_error);
    EXPECT_LT(took, 500ms);
    FakeUsbScript(st)->fault_always[1] = 0;
}

// A device object's close and a close of its transport that comes another way (a script that kept the
// client) may meet: the handle is released and closed once, whichever comes second.
TEST_F(UsbFake, ClosesAtOnceReleaseTheHandleOnce) {
    for (int round = 0; round < 20; ++round) {
        auto t = UsbTransport::open(load.lib, "default");
        const int released = FakeUsbScript(st)->released[0], closed = FakeUsbScript(st)->closed[0];
        std::atomic<int> ready{0};
        auto close = [&] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            t->close();
        };
        std::thread other(close);
        Joined join_other(other);
        close();
        other.join();
        EXPECT_FALSE(t->is_open());
        EXPECT_EQ(FakeUsbScript(st)->released[0], released + 1);
        EXPECT_EQ(FakeUsbScript(st)->closed[0], closed + 1);
    }
}
