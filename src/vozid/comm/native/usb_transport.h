// USB transport over libusb-1.0, which is loaded at run time from beside the module first.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vozid/comm/native/transport.h"

namespace vz::comm {

inline constexpr uint16_t k_usb_vid = 0x0483;
inline constexpr uint16_t k_usb_pid = 0x5750;
inline constexpr uint8_t k_usb_ep_in = 0x81;
inline constexpr uint8_t k_usb_ep_out = 0x01;
inline constexpr size_t k_usb_pkt_size = 64;
// A blocked receive re-arms its bulk read this often, so cancel() takes effect within it.
inline constexpr int k_usb_read_slice_ms = 20;
// A write waits for the device in transfers of at most this long (a time-out only means that the
// device took nothing in yet), so a deadline, a close or a blocking caller's Ctrl-C is seen within it.
inline constexpr int k_usb_write_slice_ms = 100;
// A failed transfer that the device can recover from is repeated; the device is taken for lost
// only when transfers have failed this many times in a row over at least this long (or at once
// when it is gone), so a stall or a garbled packet never ends a healthy connection.
inline constexpr int k_usb_fault_limit = 5;
inline constexpr int k_usb_fault_window_ms = 100;
// The pause before a failed transfer is repeated, so a fault that comes back at once does not spin.
inline constexpr int k_usb_fault_pause_ms = 2;
// The most a device holds for the host in its IN endpoint and the buffer behind it, in packets (4 KiB).
// It keeps them across a close and an open, so an open reads this much at most to take all of them.
inline constexpr int k_usb_held_packets = 64;
// How long a read at open, or a catch-up's read, waits before the device counts as holding nothing more: two
// of the bus's 1 ms frames, so that a whole frame falls within it wherever the host controller starts it.
inline constexpr int k_usb_held_wait_ms = 2;
// A full-speed bus carries at most this many packets in one 1 ms frame (about 1.2 KiB): transfers that ask for
// more than the bus carries in their time-out end by it while the device still holds the rest.
inline constexpr int k_usb_packets_per_ms = 19;
// Transfers that their time-out ended having moved fewer packets than this in all show that the device ran
// out while they waited: half of what one frame carries, so that a bus slower than the best (a shared hub, a
// slow host controller) still counts as one that carried on, never as a device that ran out.
inline constexpr int k_usb_ran_out_packets = k_usb_packets_per_ms / 2;

namespace detail {
struct LibusbApi;
}

// A loaded libusb-1.0 with its own context (made on first use, ended with the last reference).
class UsbLibrary {
public:
    ~UsbLibrary();
    UsbLibrary(const UsbLibrary&) = delete;
    UsbLibrary& operator=(const UsbLibrary&) = delete;

    const detail::LibusbApi& api() const { return *m_api; }
    // The libusb context, initialised on first call; throws TransportError when libusb_init fails.
    void* context();
    std::string error_name(int code) const;

private:
    friend struct UsbLibraryLoad load_usb_library(const std::string& module_dir);
    UsbLibrary(void* handle, std::unique_ptr<detail::LibusbApi> api);
    void* m_handle;
    std::unique_ptr<detail::LibusbApi> m_api;
    void* m_ctx = nullptr;
    std::mutex m_mutex;
};

// What a load found. The Python layer warns when both places beside the module were missing.
struct UsbLibraryLoad {
    std::shared_ptr<UsbLibrary> lib;  // empty when no libusb-1.0 could be loaded at all
    std::string path;                 // the file (or default name) that loaded
    bool beside_missing = true;       // <module dir>/libusb-1.0.so was not there or did not load
    bool ext_lib_missing = true;      // <module dir>/../ext_lib/libusb-1.0.so likewise
    std::string error;                // why the default search failed, when it did
};

// The folder of the file this code was loaded from (the extension module, or a test executable).
std::string module_dir();

// Loads libusb-1.0, trying in order: `libusb-1.0.so` in module_dir, `../ext_lib/libusb-1.0.so`
// relative to it, then the system's `libusb-1.0.so.0`. A file that lacks one of the functions
// used here counts as missing. Runs the search anew on every call, so the report is current.
UsbLibraryLoad load_usb_library(const std::string& module_dir);
inline UsbLibraryLoad load_usb_library() { return load_usb_library(module_dir()); }

struct UsbDeviceInfo {
    std::string serial;
    std::string product;
};

// The attached devices with the given ids, in libusb's order. A device that cannot be opened to
// read its strings is left out.
std::vector<UsbDeviceInfo> list_usb_devices(UsbLibrary& lib, uint16_t vid = k_usb_vid, uint16_t pid = k_usb_pid);

class UsbTransport : public Transport {
public:
    // Opens the first device with the ids whose serial number equals `serial` ("default": the
    // first device with the ids); detaches a kernel driver bound to interface 0 and claims it.
    // Throws UsbConnectError when no device matches or it cannot be taken.
    static std::unique_ptr<UsbTransport> open(std::shared_ptr<UsbLibrary> lib, const std::string& serial,
                                              uint16_t vid = k_usb_vid, uint16_t pid = k_usb_pid);
    ~UsbTransport() override;

    const std::string& serial_number() const { return m_serial; }
    const std::string& product() const { return m_product; }

    // Writes the frame in bulk transfers, zero-padded to 64 bytes when shorter, for as long as the
    // device takes nothing in (until close). Transient faults are recovered and the rest written
    // again; throws when the device is gone or the faults outlast the bound, which end the connection
    // as a failed read does: every later send throws at once and receive gives -1, with the write's
    // error as the reason.
    void send(const uint8_t* data, size_t n) override { send_until(data, n, Deadline::max()); }
    // The same, throwing SendTimeout once `deadline` passed (some of the frame may have gone).
    void send_until(const uint8_t* data, size_t n, Deadline deadline) override;
    size_t write_until(const uint8_t* data, size_t n, Deadline until, Epoch epoch) override;
    // One bulk read of at most cap bytes (ask for 64: the device's packet size). A transient fault
    // is recovered here and the read repeated; an unplugged device, or faults that outlast the
    // bound above, give -1.
    long receive(uint8_t* buf, size_t cap, int timeout_ms) override;
    // Reads what the device holds for the host now: one-packet transfers, as many as fit in cap (64 at most,
    // all a device holds), queued at once, so that the bus carries what waits at its own rate whatever the
    // packets' length (a short packet ends only its own transfer), for k_usb_held_wait_ms at most. The
    // device ran out (`got.emptied`) only when the time-out ended transfers having moved fewer than
    // k_usb_ran_out_packets in all: a bus that carried all it could in the time-out ends them too, with the
    // device still holding the rest. Counted, not timed: a host that runs late (a busy core, a stopped
    // process) lets the bus carry more before the time-out ends the transfers, never less.
    long receive_now(uint8_t* buf, size_t cap, NowRead& got) override;
    // Called (on the writing thread, before its send throws) when a write ends the connection, so
    // that the writer's caller already finds it lost rather than racing the receiving thread's report.
    using LostFn = std::function<void(const std::string& reason)>;
    void on_lost(LostFn report);
    // The frames the device held from before this open, once (see read_held): the replies to another
    // handle's requests, which no request made on this one may take.
    void take_held(const std::function<void(const Frame&)>& each);
    void cancel() override { m_cancel.store(true); }
    void close() override;
    bool is_open() const override { return m_handle != nullptr; }

private:
    // Failed transfers in a row on one endpoint, and when the first of them came.
    struct FaultRun {
        int count = 0;
        std::chrono::steady_clock::time_point since;
    };

    UsbTransport(std::shared_ptr<UsbLibrary> lib, void* device, void* handle);
    // Meets a failed transfer on `ep`: 0 when it may be repeated (a stall is cleared first),
    // otherwise the libusb code that ends the connection.
    int recover(unsigned char ep, int rc, FaultRun& run);
    std::string fault_text(const char* what, int rc, const FaultRun& run) const;
    // Reads what the device held from before this open (a closed object's replies, or an earlier
    // connection's) into m_held, before the receiving thread reads anything of this one.
    void read_held();
    [[noreturn]] void end_by_write(const std::string& reason, int code);
    std::shared_ptr<UsbLibrary> m_lib;
    void* m_device;
    std::atomic<void*> m_handle;  // nullptr once closed
    bool m_claimed = false;
    std::mutex m_close_mutex;  // two closes at once release the handle once: the second finds it gone
    std::atomic<bool> m_cancel{false};
    FaultRun m_read_faults;   // only the receiving thread reads
    FaultRun m_write_faults;  // under the send lock, so a run goes on across one frame's calls
    std::atomic<bool> m_closing{false};
    std::mutex m_write_mutex;  // held for each OUT transfer
    // Set by a write that ended the connection; the code and the report are the sending side's (under
    // the send lock), the flag is what the receiving thread looks at.
    std::atomic<bool> m_ended{false};
    int m_end_code = 0;
    LostFn m_on_lost;
    std::string m_serial;
    std::string m_product;
    std::vector<uint8_t> m_held;
};

}  // namespace vz::comm
