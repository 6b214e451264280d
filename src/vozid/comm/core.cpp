// Native state of device and transport objects, kept in one capsule attribute each.
#include "comm/core.h"

#include <malloc.h>
#include <pthread.h>

#include "comm/devices.h"
#include "module/gil.h"
#include "module/own_state.h"

namespace vz {
namespace {

// Each handle names what it holds, so one object's handle put on another is refused, not misread.
template <class T>
constexpr const char* handle_name();
template <>
constexpr const char* handle_name<DeviceCore>() { return "vozid.device"; }
template <>
constexpr const char* handle_name<ClientCore>() { return "vozid.transport"; }

// The capsule's pointer is to a heap-held shared_ptr, not to the T itself, which is why
// from_capsule casts back to shared_ptr<T>* and copies it.
template <class T>
py::capsule capsule_of(std::shared_ptr<T> p) {
    return owning_capsule(std::move(p), handle_name<T>());
}

// Gives nullptr when the object has no dict, no such attribute, or None there; a value that is not
// a capsule of the right name raises TypeError. The result is a copy of the shared_ptr, so the
// state outlives a later replacement of the attribute while the caller holds it.
template <class T>
std::shared_ptr<T> from_capsule(py::handle obj, const char* attr) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    // A borrowed reference: the object's own dict still holds the capsule after the reference `d`
    // is dropped.
    PyObject* cap = PyDict_GetItemString(d, attr);
    Py_DECREF(d);
    if (!cap || cap == Py_None) return nullptr;
    if (!PyCapsule_IsValid(cap, handle_name<T>())) {
        PyErr_Format(PyExc_TypeError, "'%s' of this object is not a %s handle", attr, handle_name<T>());
        throw py::error_already_set();
    }
    auto* holder = static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(cap, handle_name<T>()));
    return holder ? *holder : nullptr;
}

// A missing list counts as empty, while an element that does not convert to uint32_t throws.
std::vector<uint32_t> codes_of(py::dict globals, const char* name) {
    std::vector<uint32_t> out;
    PyObject* list = PyDict_GetItemString(globals.ptr(), name);
    if (!list) return out;
    for (py::handle h : py::reinterpret_borrow<py::object>(list)) out.push_back(h.cast<uint32_t>());
    return out;
}

}  // namespace

comm::Classifier read_classifier(py::dict globals) {
    comm::Classifier c;
    c.streaming = codes_of(globals, "STREAMING_CMD_LIST");
    c.broadcast = codes_of(globals, "BROADCAST_CMD_LIST");
    // Without a MOTION entry, `motion` keeps the value that Classifier gives it by default.
    if (PyObject* m = PyDict_GetItemString(globals.ptr(), "MOTION")) c.motion = py::handle(m).cast<uint32_t>();
    return c;
}

namespace {
std::atomic<uint64_t> g_fork_generation{0};
std::mutex g_registry_mutex;
// Allocated once and never deleted, so it stays usable however late in the process's exit it is
// reached. The weak pointers let a core die with its last real owner.
std::vector<std::weak_ptr<DeviceCore>>& registry() {
    static auto* r = new std::vector<std::weak_ptr<DeviceCore>>();
    return *r;
}
// Holding the mutex across the fork means no other thread is half-way through changing the
// registry when the child's copy is taken.
void before_fork() { g_registry_mutex.lock(); }
void after_fork_in_parent() { g_registry_mutex.unlock(); }

// Runs in the child's only thread, the one that forked (it locked the registry before the fork).
void after_fork_in_child() {
    g_registry_mutex.unlock();
    // Makes inherited() true for each core made before the fork: one that recorded generation 0
    // now compares it with 1.
    g_fork_generation.fetch_add(1);
    // The exit stops the devices of this process only: stopping an inherited one would join threads
    // that do not exist here and wait on locks that they held.
    registry().clear();
    forget_other_threads_after_fork();
}

}  // namespace

uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

void install_fork_handlers() {
    if (int rc = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child))
        throw std::runtime_error("no room for the module's fork handlers (" + std::to_string(rc) + ")");
}

DeviceCore::ReleaseMemory::~ReleaseMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void DeviceCore::ask_receivers_to_stop() {
    std::lock_guard lock(receivers_mutex);
    for (auto& [name, rx] : receivers) rx->request_stop();
}

// Outside the exit each receiver is stopped in turn, however long that takes, and stays in the
// map. At exit all are asked first and then share one deadline, so three slow threads cost one
// wait, not three.
void DeviceCore::stop_receivers(std::optional<std::chrono::steady_clock::time_point> exit_until) {
    std::lock_guard lock(receivers_mutex);
    if (!library_closed_at_exit()) {
        for (auto& [name, rx] : receivers) rx->stop();
        return;
    }
    const auto until = exit_until.value_or(std::chrono::steady_clock::now() + k_exit_wait);
    for (auto& [name, rx] : receivers) rx->request_stop();
    for (auto it = receivers.begin(); it != receivers.end();) {
        if (it->second->stop_until(until)) {
            ++it;
            continue;
        }
        // Its thread may still come back to it: it stays, unowned, until the process ends.
        (void)it->second.release();
        // The released entry holds a null pointer, so erasing it runs no Receiver destructor;
        // erase gives the next entry, hence no increment here.
        it = receivers.erase(it);
    }
}

std::shared_ptr<comm::Stream> DeviceCore::add_stream(const std::string& name, comm::StreamSpec spec) {
    // Must come before the lock below: stream() takes the same non-recursive mutex. Holders of the
    // old stream keep a freed one.
    if (auto old = stream(name)) old->free();
    auto s = comm::Stream::create(pools, std::move(spec));
    std::lock_guard lock(streams_mutex);
    streams[name] = s;
    return s;
}

std::shared_ptr<comm::Stream> DeviceCore::stream(const std::string& name) {
    std::lock_guard lock(streams_mutex);
    auto it = streams.find(name);
    return it == streams.end() ? nullptr : it->second;
}

void DeviceCore::free_streams() {
    // Copied out so that free() runs without streams_mutex held. The map keeps its entries, so a
    // stream can be freed again, as when the destructor follows stop_all_devices.
    std::vector<std::shared_ptr<comm::Stream>> all;
    {
        std::lock_guard lock(streams_mutex);
        for (auto& [name, s] : streams) all.push_back(s);
    }
    for (auto& s : all) s->free();
}

void stop_all_devices() {
    std::vector<std::shared_ptr<DeviceCore>> live;
    {
        // Locking each weak pointer skips cores already gone and keeps the others alive through
        // the stop; the mutex is let go before any waiting starts.
        std::lock_guard lock(g_registry_mutex);
        for (auto& w : registry())
            if (auto c = w.lock()) live.push_back(c);
        registry().clear();
    }
    // Every thread is told first, so that they end side by side within the one wait.
    for (auto& c : live) {
        c->link.close_reached(comm::Closing::begun);
        c->ask_receivers_to_stop();
    }
    // Taken once for all devices: time spent waiting on the first is no longer available to the
    // next.
    const auto until = std::chrono::steady_clock::now() + k_exit_wait;
    for (auto& c : live) {
        c->stop_receivers(until);
        c->free_streams();
    }
}

std::shared_ptr<DeviceCore> make_device_core(Self self, py::dict globals) {
    auto core = std::make_shared<DeviceCore>();
    {
        std::lock_guard lock(g_registry_mutex);
        auto& r = registry();
        // Dropping expired entries at each creation keeps the registry from growing with every
        // device ever made.
        std::erase_if(r, [](auto& w) { return w.expired(); });
        r.push_back(core);
    }
    core->classifier = read_classifier(globals);
    // Decides which error the core raises later, when only the core is at hand; without a
    // USBDevice entry it stays false.
    if (PyObject* usb = PyDict_GetItemString(globals.ptr(), "USBDevice")) core->usb = py::isinstance(self.plain(), usb);
    self.attr(k_core_attr) = capsule_of(core);
    return core;
}

std::shared_ptr<DeviceCore> try_core_of(py::handle device) { return from_capsule<DeviceCore>(device, k_core_attr); }

std::shared_ptr<DeviceCore> any_core_of(py::handle device) {
    auto core = try_core_of(device);
    if (!core) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no data pools (Device.__init__ was not run)",
                     Py_TYPE(device.ptr())->tp_name);
        throw py::error_already_set();
    }
    return core;
}

std::shared_ptr<DeviceCore> core_of(py::handle device) {
    auto core = any_core_of(device);
    // The `false` selects the "not connected" error rather than the "closed" one.
    if (core->inherited()) raise_not_open(device, false);
    return core;
}

void DeviceRef::refuse_if_inherited() const {
    if (core_->inherited()) raise_not_connected(core_->usb);
}

std::shared_ptr<ClientCore> any_client_core_of(py::handle client) {
    if (client.is_none()) return nullptr;
    return from_capsule<ClientCore>(client, k_client_attr);
}

std::shared_ptr<ClientCore> client_core_of(py::handle client) {
    auto cc = any_client_core_of(client);
    // A null result passes through unraised, so callers must check for it.
    if (cc && cc->inherited()) raise_not_connected(cc->usb);
    return cc;
}

void set_client_core(py::handle client, std::shared_ptr<ClientCore> core) {
    client.attr(k_client_attr) = capsule_of(std::move(core));
}

}  // namespace vz
