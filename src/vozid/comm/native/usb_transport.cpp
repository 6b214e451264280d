// USB transport: run-time loading of libusb-1.0, device search, padded bulk writes, sliced reads,
// and the recovery of transfer faults.
#include "vozid/comm/native/usb_transport.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vz::comm {

namespace detail {

// The part of libusb-1.0's ABI used here (stable since 1.0.0).
struct libusb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
constexpr int k_libusb_error_timeout = -7;
constexpr int k_libusb_error_other = -99;

// An asynchronous transfer, as libusb-1.0 lays it out (without isochronous packets).
struct libusb_transfer {
    void* dev_handle;
    uint8_t flags;
    unsigned char endpoint;
    unsigned char type;
    unsigned int timeout;
    int status;
    int length;
    int actual_length;
    void (*callback)(libusb_transfer*);
    void* user_data;
    unsigned char* buffer;
    int num_iso_packets;
};
constexpr unsigned char k_libusb_transfer_type_bulk = 2;
enum TransferStatus { k_completed, k_error, k_timed_out, k_cancelled, k_stall, k_no_device, k_overflow };

struct LibusbApi {
    int (*init)(void** ctx);
    void (*exit)(void* ctx);
    long (*get_device_list)(void* ctx, void*** list);
    void (*free_device_list)(void** list, int unref);
    int (*get_device_descriptor)(void* dev, libusb_device_descriptor* desc);
    int (*open)(void* dev, void** handle);
    void (*close)(void* handle);
    int (*get_string_descriptor_ascii)(void* handle, uint8_t index, unsigned char* data, int length);
    int (*kernel_driver_active)(void* handle, int iface);
    int (*detach_kernel_driver)(void* handle, int iface);
    int (*claim_interface)(void* handle, int iface);
    int (*release_interface)(void* handle, int iface);
    int (*bulk_transfer)(void* handle, unsigned char ep, unsigned char* data, int length, int* transferred,
                         unsigned int timeout);
    int (*clear_halt)(void* handle, unsigned char ep);
    void* (*ref_device)(void* dev);
    void (*unref_device)(void* dev);
    const char* (*error_name)(int code);
    libusb_transfer* (*alloc_transfer)(int iso_packets);
    void (*free_transfer)(libusb_transfer* transfer);
    int (*submit_transfer)(libusb_transfer* transfer);
    int (*cancel_transfer)(libusb_transfer* transfer);
    int (*handle_events_timeout_completed)(void* ctx, struct timeval* tv, int* completed);
};

}  // namespace detail

namespace {

using detail::LibusbApi;

template <class F>
bool bind_symbol(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    return slot != nullptr;
}

std::unique_ptr<LibusbApi> bind_api(void* h) {
    auto api = std::make_unique<LibusbApi>();
    bool ok = bind_symbol(h, "libusb_init", api->init) && bind_symbol(h, "libusb_exit", api->exit) &&
              bind_symbol(h, "libusb_get_device_list", api->get_device_list) &&
              bind_symbol(h, "libusb_free_device_list", api->free_device_list) &&
              bind_symbol(h, "libusb_get_device_descriptor", api->get_device_descriptor) &&
              bind_symbol(h, "libusb_open", api->open) && bind_symbol(h, "libusb_close", api->close) &&
              bind_symbol(h, "libusb_get_string_descriptor_ascii", api->get_string_descriptor_ascii) &&
              bind_symbol(h, "libusb_kernel_driver_active", api->kernel_driver_active) &&
              bind_symbol(h, "libusb_detach_kernel_driver", api->detach_kernel_driver) &&
              bind_symbol(h, "libusb_claim_interface", api->claim_interface) &&
              bind_symbol(h, "libusb_release_interface", api->release_interface) &&
              bind_symbol(h, "libusb_bulk_transfer", api->bulk_transfer) &&
              bind_symbol(h, "libusb_clear_halt", api->clear_halt) &&
              bind_symbol(h, "libusb_ref_device", api->ref_device) &&
              bind_symbol(h, "libusb_unref_device", api->unref_device) &&
              bind_symbol(h, "libusb_error_name", api->error_name) &&
              bind_symbol(h, "libusb_alloc_transfer", api->alloc_transfer) &&
              bind_symbol(h, "libusb_free_transfer", api->free_transfer) &&
              bind_symbol(h, "libusb_submit_transfer", api->submit_transfer) &&
              bind_symbol(h, "libusb_cancel_transfer", api->cancel_transfer) &&
              bind_symbol(h, "libusb_handle_events_timeout_completed", api->handle_events_timeout_completed);
    return ok ? std::move(api) : nullptr;
}

// What a failed bulk transfer asks of the connection, by libusb's code. Only a device that is gone
// ends it at once; every other fault is met and the transfer repeated, and one that keeps coming
// back past k_usb_fault_limit and k_usb_fault_window_ms ends it too (so the codes that no repeat
// can mend, such as ACCESS or NOT_SUPPORTED, cost one short bound, never a silent hang).
enum class FaultAction { Repeat, ClearHalt, Gone };

struct FaultRule {
    int code;
    FaultAction action;
};

constexpr FaultRule k_fault_table[] = {
    {-1, FaultAction::Repeat},      // IO: a transfer garbled on the wire or cancelled under us
    {-2, FaultAction::Repeat},      // INVALID_PARAM: cannot heal; the bound ends it
    {-3, FaultAction::Repeat},      // ACCESS: cannot heal; the bound ends it
    {-4, FaultAction::Gone},        // NO_DEVICE: unplugged, or reset into another device
    {-5, FaultAction::Repeat},      // NOT_FOUND: the endpoint is not there; the bound ends it if it stays
    {-6, FaultAction::Repeat},      // BUSY: another transfer still holds the endpoint
    {-8, FaultAction::Repeat},      // OVERFLOW: the device sent more than one read holds; that packet is lost
    {-9, FaultAction::ClearHalt},   // PIPE: the endpoint stalled; it stays halted until cleared
    {-10, FaultAction::Repeat},     // INTERRUPTED: a signal cut the wait short
    {-11, FaultAction::Repeat},     // NO_MEM: the host was short of memory for a moment
    {-12, FaultAction::Repeat},     // NOT_SUPPORTED: cannot heal; the bound ends it
    {-99, FaultAction::Repeat},     // OTHER
};
// TIMEOUT (-7) is no fault: the device had nothing to send (a read) or took nothing (a write).
// A code missing here (a newer libusb's) is repeated like OTHER.

FaultAction fault_action(int code) {
    for (const FaultRule& r : k_fault_table)
        if (r.code == code) return r.action;
    return FaultAction::Repeat;
}

std::string read_string(const LibusbApi& api, void* handle, uint8_t index) {
    if (index == 0) return {};
    unsigned char buf[256] = {0};
    int n = api.get_string_descriptor_ascii(handle, index, buf, sizeof buf - 1);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
}

// Walks the devices with the given ids; visit(dev, handle, desc) returns true to keep the open
// handle (and stop), false to have it closed. Devices that do not open are skipped.
template <class Visit>
void for_each_family_device(UsbLibrary& lib, uint16_t vid, uint16_t pid, Visit&& visit) {
    const LibusbApi& api = lib.api();
    void** list = nullptr;
    long n = api.get_device_list(lib.context(), &list);
    if (n < 0) throw TransportError("cannot list USB devices: " + lib.error_name(static_cast<int>(n)), static_cast<int>(n));
    for (long i = 0; i < n; ++i) {
        detail::libusb_device_descriptor desc{};
        if (api.get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != vid || desc.idProduct != pid) continue;  // serials are read only from family devices
        void* handle = nullptr;
        if (api.open(list[i], &handle) != 0 || !handle) continue;
        if (visit(list[i], handle, desc)) break;
        api.close(handle);
    }
    api.free_device_list(list, 1);
}

}  // namespace

// ---- library ----------------------------------------------------------------------------------

UsbLibrary::UsbLibrary(void* handle, std::unique_ptr<LibusbApi> api) : m_handle(handle), m_api(std::move(api)) {}

UsbLibrary::~UsbLibrary() {
    if (m_ctx) m_api->exit(m_ctx);
    ::dlclose(m_handle);
}

void* UsbLibrary::context() {
    std::lock_guard lock(m_mutex);
    if (!m_ctx) {
        int rc = m_api->init(&m_ctx);
        if (rc != 0) {
            m_ctx = nullptr;
            throw TransportError("libusb_init failed: " + error_name(rc), rc);
        }
    }
    return m_ctx;
}

std::string UsbLibrary::error_name(int code) const {
    const char* name = m_api->error_name(code);
    return name ? name : "unknown libusb error";
}

std::string module_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&module_dir), &info) == 0 || !info.dli_fname || !*info.dli_fname) return ".";
    // The main program can be named relative to the working directory; symlinks are kept, as
    // the folder the module was imported from is the one that matters.
    std::error_code ec;
    std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) file = info.dli_fname;
    return file.lexically_normal().parent_path().string();
}

UsbLibraryLoad load_usb_library(const std::string& dir) {
    UsbLibraryLoad out;
    auto try_load = [&](const std::string& path) -> bool {
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            out.error = ::dlerror();
            return false;
        }
        auto api = bind_api(h);
        if (!api) {
            out.error = path + " lacks a libusb-1.0 function";
            ::dlclose(h);
            return false;
        }
        out.lib.reset(new UsbLibrary(h, std::move(api)));
        out.path = path;
        out.error.clear();
        return true;
    };
    if (try_load(dir + "/libusb-1.0.so")) {
        out.beside_missing = false;
        out.ext_lib_missing = false;  // not looked at
        return out;
    }
    if (try_load(dir + "/../ext_lib/libusb-1.0.so")) {
        out.ext_lib_missing = false;
        return out;
    }
    try_load("libusb-1.0.so.0");
    return out;
}

std::vector<UsbDeviceInfo> list_usb_devices(UsbLibrary& lib, uint16_t vid, uint16_t pid) {
    std::vector<UsbDeviceInfo> out;
    for_each_family_device(lib, vid, pid, [&](void*, void* handle, const detail::libusb_device_descriptor& d) {
        out.push_back({read_string(lib.api(), handle, d.iSerialNumber), read_string(lib.api(), handle, d.iProduct)});
        return false;
    });
    return out;
}

// ---- transport --------------------------------------------------------------------------------

UsbTransport::UsbTransport(std::shared_ptr<UsbLibrary> lib, void* device, void* handle)
    : m_lib(std::move(lib)), m_device(device), m_handle(handle) {}

std::unique_ptr<UsbTransport> UsbTransport::open(std::shared_ptr<UsbLibrary> lib, const std::string& serial,
                                                 uint16_t vid, uint16_t pid) {
    if (!lib) throw UsbConnectError("libusb-1.0 is not available");
    const LibusbApi& api = lib->api();
    std::unique_ptr<UsbTransport> t;
    for_each_family_device(*lib, vid, pid, [&](void* dev, void* handle, const detail::libusb_device_descriptor& d) {
        std::string sn = read_string(api, handle, d.iSerialNumber);
        if (serial != "default" && sn != serial) return false;
        t.reset(new UsbTransport(lib, api.ref_device(dev), handle));
        t->m_serial = std::move(sn);
        t->m_product = read_string(api, handle, d.iProduct);
        return true;
    });
    if (!t) throw UsbConnectError("no USB device matches serial number " + serial);
    if (api.kernel_driver_active(t->m_handle, 0) == 1) {
        int rc = api.detach_kernel_driver(t->m_handle, 0);
        if (rc != 0) throw UsbConnectError("cannot detach the kernel driver: " + lib->error_name(rc), rc);
    }
    int rc = api.claim_interface(t->m_handle, 0);
    if (rc != 0) throw UsbConnectError("cannot claim the USB interface: " + lib->error_name(rc), rc);
    t->m_claimed = true;
    t->read_held();
    return t;
}

void UsbTransport::read_held() {
    // The device sends what it holds first, in order, and holds k_usb_held_packets at most: that many
    // one-packet reads take all of it, however fast it streams meanwhile. A read that finds nothing, or
    // fails (the receiving thread meets the fault), ends it sooner.
    uint8_t packet[k_usb_pkt_size];
    for (int i = 0; i < k_usb_held_packets; ++i) {
        int got = 0;
        int rc = m_lib->api().bulk_transfer(m_handle, k_usb_ep_in, packet, static_cast<int>(sizeof packet), &got,
                                            static_cast<unsigned>(k_usb_held_wait_ms));
        if (rc != 0 || got <= 0) return;
        m_held.insert(m_held.end(), packet, packet + got);
    }
}

void UsbTransport::take_held(const std::function<void(const Frame&)>& each) {
    FrameSplitter splitter;
    splitter.feed(m_held.data(), m_held.size());
    m_held.clear();
    Frame f;
    while (splitter.next_frame(f)) each(f);
}

UsbTransport::~UsbTransport() { close(); }

void UsbTransport::close() {
    std::lock_guard closing(m_close_mutex);
    if (!m_handle) return;
    const LibusbApi& api = m_lib->api();
    m_cancel.store(true);
    m_closing.store(true);
    // A frame the sender is writing ends with its transfer under way at the latest, before the handle goes.
    stop_sender();
    { std::lock_guard transfer(m_write_mutex); }
    if (m_claimed) api.release_interface(m_handle, 0);
    api.close(m_handle);
    api.unref_device(m_device);
    m_handle = nullptr;
    m_device = nullptr;
    m_claimed = false;
}

int UsbTransport::recover(unsigned char ep, int rc, FaultRun& run) {
    FaultAction action = fault_action(rc);
    if (action == FaultAction::Gone) return rc;
    auto now = std::chrono::steady_clock::now();
    if (run.count++ == 0) run.since = now;
    if (run.count >= k_usb_fault_limit && now - run.since >= std::chrono::milliseconds(k_usb_fault_window_ms))
        return rc;
    if (action == FaultAction::ClearHalt) {
        int cleared = m_lib->api().clear_halt(m_handle, ep);
        if (fault_action(cleared) == FaultAction::Gone) return cleared;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(k_usb_fault_pause_ms));
    return 0;
}

std::string UsbTransport::fault_text(const char* what, int rc, const FaultRun& run) const {
    std::string text = std::string(what) + ": " + m_lib->error_name(rc);
    if (run.count > 1) text += " (" + std::to_string(run.count) + " failures in a row)";
    return text;
}

void UsbTransport::on_lost(LostFn report) {
    std::lock_guard lock(m_send_mutex);
    m_on_lost = std::move(report);
}

void UsbTransport::end_by_write(const std::string& reason, int code) {
    set_last_error(reason);
    m_end_code = code;
    m_ended.store(true);
    if (m_on_lost) m_on_lost(reason);
    throw TransportError(reason, code);
}

void UsbTransport::send_until(const uint8_t* data, size_t n, Deadline deadline) {
    std::unique_lock lock(m_send_mutex, std::defer_lock);
    if (!lock.try_lock_until(deadline) || write_until(data, n, deadline, k_any_epoch) < n) throw SendTimeout();
}

size_t UsbTransport::write_until(const uint8_t* data, size_t n, Deadline until, Epoch epoch) {
    if (!m_handle || m_closing.load()) throw TransportError("send on a closed USB device");
    // Each connection has a transport of its own, so this one serves one epoch for as long as it is open.
    refuse_unless_serving(epoch);
    if (m_ended.load()) throw TransportError(last_error(), m_end_code);
    // A frame shorter than a packet goes out as one whole packet; libusb only reads what it writes.
    uint8_t padded[k_usb_pkt_size];
    auto* out = const_cast<uint8_t*>(data);
    size_t len = n;
    if (n < k_usb_pkt_size) {
        std::memcpy(padded, data, n);
        std::memset(padded + n, 0, k_usb_pkt_size - n);
        out = padded;
        len = k_usb_pkt_size;
    }
    size_t done = 0;
    while (done < len) {
        int slice = k_usb_write_slice_ms;
        if (until != Deadline::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            slice = static_cast<int>(std::min<long long>(slice, left));
        }
        int sent = 0;
        int rc;
        {
            // close() waits for a transfer under way before the handle goes.
            std::lock_guard transfer(m_write_mutex);
            if (m_closing.load()) throw TransportError("send on a closed USB device");
            rc = m_lib->api().bulk_transfer(m_handle, k_usb_ep_out, out + done, static_cast<int>(len - done), &sent,
                                            static_cast<unsigned>(slice));
        }
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            m_write_faults = {};
        }
        if (rc == 0 && sent > 0) continue;
        if (rc == detail::k_libusb_error_timeout) {
            // The device took nothing (or only part) in yet: no fault, it is waited for until `until`.
            m_write_faults = {};
            continue;
        }
        // A transfer that claims success but moved nothing is a fault like any other, so one that
        // keeps coming back ends the connection by the bound rather than spinning.
        const bool stuck = rc == 0;
        if (stuck) rc = detail::k_libusb_error_other;
        if (int end = recover(k_usb_ep_out, rc, m_write_faults)) {
            const FaultRun run = m_write_faults;
            m_write_faults = {};
            end_by_write(fault_text(stuck ? "USB write made no progress" : "USB write failed", end, run), end);
        }
    }
    return std::min(done, n);
}

long UsbTransport::receive(uint8_t* buf, size_t cap, int timeout_ms) {
    if (!m_handle) {
        set_last_error("USB device closed");
        return -1;
    }
    if (m_ended.load()) return -1;  // the write that ended it left the reason
    if (m_cancel.exchange(false)) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int slice = k_usb_read_slice_ms;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            slice = static_cast<int>(std::min<long>(slice, std::max<long>(left.count(), 1)));
        }
        int got = 0;
        int rc = m_lib->api().bulk_transfer(m_handle, k_usb_ep_in, buf, static_cast<int>(cap), &got,
                                            static_cast<unsigned>(slice));
        if (got > 0) {
            m_read_faults = {};
            return got;
        }
        if (rc == 0 || rc == detail::k_libusb_error_timeout) {
            m_read_faults = {};  // the endpoint answered: whatever failed before has passed
        } else if (int end = recover(k_usb_ep_in, rc, m_read_faults)) {
            set_last_error(fault_text("USB read failed", end, m_read_faults));
            m_read_faults = {};  // a later read after a reconnect gets a bound of its own
            return -1;
        }
        if (m_ended.load()) return -1;
        if (m_cancel.exchange(false)) return 0;
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return 0;
    }
}

namespace {

// The transfers of one look, in flight together. `done` is what libusb's event handling looks at: set once
// every transfer has come back, whichever thread's event handling ran its callback. The submitting look
// holds one count of `left` until it has submitted them all, so that none that comes back meanwhile ends it.
struct Look {
    std::atomic<int> left{1};
    int done = 0;
    void one_back() {
        if (left.fetch_sub(1) == 1) __atomic_store_n(&done, 1, __ATOMIC_RELEASE);
    }
};

void transfer_back(detail::libusb_transfer* t) { static_cast<Look*>(t->user_data)->one_back(); }

// The libusb code of a transfer that failed; 0 for one that ended by its time-out or moved what it could.
int transfer_fault(int status) {
    switch (status) {
    case detail::k_completed:
    case detail::k_timed_out:
    case detail::k_cancelled:
        return 0;
    case detail::k_no_device:
        return -4;
    case detail::k_stall:
        return -9;
    case detail::k_overflow:
        return -8;
    default:
        return -1;
    }
}

}  // namespace

long UsbTransport::receive_now(uint8_t* buf, size_t cap, NowRead& got) {
    got = {};
    if (!m_handle) {
        set_last_error("USB device closed");
        return -1;
    }
    const LibusbApi& api = m_lib->api();
    const size_t count = std::clamp<size_t>(cap / k_usb_pkt_size, 1, k_usb_held_packets);
    const int length = static_cast<int>(std::min(cap, k_usb_pkt_size));
    for (;;) {
        if (m_ended.load()) return -1;
        Look look;
        std::vector<detail::libusb_transfer*> queued;
        queued.reserve(count);
        int refused = 0;
        for (size_t i = 0; i < count; ++i) {
            detail::libusb_transfer* t = api.alloc_transfer(0);
            if (!t) {
                refused = -11;  // NO_MEM
                break;
            }
            t->dev_handle = m_handle;
            t->flags = 0;
            t->endpoint = k_usb_ep_in;
            t->type = detail::k_libusb_transfer_type_bulk;
            t->timeout = static_cast<unsigned>(k_usb_held_wait_ms);
            t->length = length;
            t->actual_length = 0;
            t->callback = transfer_back;
            t->user_data = &look;
            t->buffer = buf + i * k_usb_pkt_size;
            t->num_iso_packets = 0;
            ++look.left;
            if (int rc = api.submit_transfer(t)) {
                --look.left;
                api.free_transfer(t);
                refused = rc;
                break;
            }
            queued.push_back(t);
        }
        look.one_back();
        // The transfers' own time-out ends them; the bound only keeps a library that failed to end them from
        // holding the thread, and what it cancels still comes back before it is freed.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        bool cancelled = false;
        while (!__atomic_load_n(&look.done, __ATOMIC_ACQUIRE)) {
            timeval tv{0, 10000};
            api.handle_events_timeout_completed(m_lib->context(), &tv, &look.done);
            if (!cancelled && std::chrono::steady_clock::now() > bound) {
                for (auto* t : queued) api.cancel_transfer(t);
                cancelled = true;
            }
        }
        // What came, in the order the device sent it: its transfers' order.
        long n = 0;
        bool timed_out_empty = false;
        int fault = queued.empty() ? refused : 0;
        for (auto* t : queued) {
            const int a = std::clamp(t->actual_length, 0, length);
            if (a > 0) {
                std::memmove(buf + n, t->buffer, static_cast<size_t>(a));
                n += a;
                ++got.packets;
            } else if (t->status == detail::k_timed_out) {
                timed_out_empty = true;
            }
            if (!fault) fault = transfer_fault(t->status);
            api.free_transfer(t);
        }
        if (n > 0 || !fault) {
            // A fault after what came is met by the next read.
            if (!fault) m_read_faults = {};
            got.emptied = !fault && timed_out_empty && got.packets < k_usb_ran_out_packets;
            return n;
        }
        // A fault recovered from looked at nothing: the look is made again.
        if (int end = recover(k_usb_ep_in, fault, m_read_faults)) {
            set_last_error(fault_text("USB read failed", end, m_read_faults));
            m_read_faults = {};
            return -1;
        }
    }
}

}  // namespace vz::comm
