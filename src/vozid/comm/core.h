// Native state behind a device object and its transports, and how Python objects reach it.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comm/lifecycle_guard.h"
#include "module/defs.h"
#include "vozid/comm/native/link_epochs.h"
#include "vozid/comm/native/pools.h"
#include "vozid/comm/native/receiver.h"
#include "vozid/comm/native/stream.h"
#include "vozid/comm/native/transport.h"

namespace vz {

// How many forks this process came through. A device's or transport's native state records it when made;
// one made before the latest fork was inherited from the parent process, whose threads, sockets and locks
// it stands for: the child owns none of it.
uint64_t fork_generation();

// The native root of one device object: its pools and the command lists they sort by.
struct DeviceCore {
    // Destroyed last: once the pools are gone, the allocator hands their pages back to the system.
    // Received frames were allocated by the receiving threads, each in an arena of its own that
    // would otherwise keep them after the device is gone.
    struct ReleaseMemory {
        ~ReleaseMemory();
    } release_memory;
    comm::DevicePools pools;
    comm::Classifier classifier;
    const uint64_t generation = fork_generation();
    bool inherited() const { return generation != fork_generation(); }
    // A USB device's uses fail with USBConnectionError, any other's with NetworkConnectionError.
    bool usb = false;
    // The command channel's connections, and whether the object is closed. A call records the one it
    // began on; once that one ended (a close, a disconnect, or the connection lost under the receiving
    // thread or a send) the call fails with its error instead of waiting out its time limit, even when a
    // connect came since, and sends nothing more.
    // The pools' own: what an epoch's end means for the turns and replies of its calls follows each change.
    comm::LinkEpochs& link = pools.link();
    // Whose turn it is to change the link: connect, disconnect and close take turns.
    LifecycleGuard lifecycle;
    // The receiving threads by channel name; destroyed (stopped) before the pools.
    std::map<std::string, std::unique_ptr<comm::Receiver>> receivers;
    std::mutex receivers_mutex;

    // The streams of the streaming blocks by name ("ai", ...); freed after the receivers stop.
    std::map<std::string, std::shared_ptr<comm::Stream>> streams;
    std::mutex streams_mutex;

    ~DeviceCore() {
        stop_receivers();
        free_streams();
    }
    // Ends and joins every receiving thread (call without the GIL). Once the library is closed at exit, a
    // thread that has not ended by `exit_until` (by default, the exit's wait from now) is let go, and its
    // receiver with it: one stuck in a transport call that nothing answers any more, such as a USB bus
    // served by the script's own threads, would hold the exit for ever.
    void stop_receivers(std::optional<std::chrono::steady_clock::time_point> exit_until = std::nullopt);
    // Tells every receiving thread to end, without waiting.
    void ask_receivers_to_stop();
    // Makes (or replaces) the stream `name` over these pools.
    std::shared_ptr<comm::Stream> add_stream(const std::string& name, comm::StreamSpec spec);
    // The stream `name`, or nullptr.
    std::shared_ptr<comm::Stream> stream(const std::string& name);
    void free_streams();
};

// A device's native state as the Python objects that stand for parts of it hold it: its pool views and
// the queues, gates and threads of its channels and blocks. Every use through them reaches the state
// here. In a process forked from the one that made it, the state is the parent's (its locks may be held
// for good by threads that did not come along, its connection is the parent's), so every such use fails
// at once with the device's not-connected error, as its operations do, before anything is locked or sent.
class DeviceRef {
public:
    DeviceRef(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
    // Raises the device's not-connected error in a process that inherited the state.
    void refuse_if_inherited() const;
    DeviceCore& operator*() const {
        refuse_if_inherited();
        return *core_;
    }
    DeviceCore* operator->() const { return &**this; }
    // The core itself, for a view made from this one.
    std::shared_ptr<DeviceCore> shared() const {
        refuse_if_inherited();
        return core_;
    }

private:
    std::shared_ptr<DeviceCore> core_;
};

// Stops the receiving threads of every device object still open, once the interpreter is gone: no
// Python object is touched, and no GIL is needed.
void stop_all_devices();

// Registers the handlers that run around a fork (once, at load): the child starts with no device of
// its own, and leaves alone those it inherited.
void install_fork_handlers();

// The native side of one transport object (`client_cmd`, `client_udp`, …).
struct ClientCore {
    std::shared_ptr<comm::Transport> transport;  // replaced on each connect / bind
    std::mutex mutex;                            // guards `transport` swaps
    const uint64_t generation = fork_generation();
    bool inherited() const { return generation != fork_generation(); }
    bool usb = false;  // which not-connected error its uses raise, as for DeviceCore
    std::shared_ptr<comm::Transport> get() {
        std::lock_guard lock(mutex);
        return transport;
    }
};

// The attribute names under which the native state hangs on the Python objects.
inline constexpr const char* k_core_attr = "_device_core";
inline constexpr const char* k_client_attr = "_client_core";

// Makes a fresh core on `self` (Device.__init__), reading the module's command lists now.
std::shared_ptr<DeviceCore> make_device_core(Self self, py::dict globals);
// The core of a device object that this process may use; raises AttributeError when the object has none,
// and the object's not-connected error when it was inherited across a fork (its pools may be locked for
// good by a thread that did not come along, and its connection is the parent's).
std::shared_ptr<DeviceCore> core_of(py::handle device);
// Same, inherited or not: for closing and for looking at its state.
std::shared_ptr<DeviceCore> any_core_of(py::handle device);
// Same, nullptr when the object has none.
std::shared_ptr<DeviceCore> try_core_of(py::handle device);
// The same for the object a method runs on: they read its dict, and run no code of a script's.
inline std::shared_ptr<DeviceCore> core_of(const Self& self) { return core_of(self.plain()); }
inline std::shared_ptr<DeviceCore> any_core_of(const Self& self) { return any_core_of(self.plain()); }
inline std::shared_ptr<DeviceCore> try_core_of(const Self& self) { return try_core_of(self.plain()); }
// Same for a transport object; nullptr when `client` is not one of the library's transports. Every use of
// a transport from Python reaches its state here: an inherited one (the parent's socket or USB handle,
// and locks a parent's thread may hold) raises the not-connected error, so nothing is sent or read on it.
std::shared_ptr<ClientCore> client_core_of(py::handle client);
// Same, inherited or not: for letting go of it.
std::shared_ptr<ClientCore> any_client_core_of(py::handle client);
void set_client_core(py::handle client, std::shared_ptr<ClientCore> core);
// The same for the transport object a method runs on (they read and set its dict only).
inline std::shared_ptr<ClientCore> client_core_of(const Self& client) { return client_core_of(client.plain()); }
inline std::shared_ptr<ClientCore> any_client_core_of(const Self& client) {
    return any_client_core_of(client.plain());
}
inline void set_client_core(const Self& client, std::shared_ptr<ClientCore> core) {
    set_client_core(client.plain(), std::move(core));
}

// The command lists of the module as the pools need them (read at call time).
comm::Classifier read_classifier(py::dict globals);

}  // namespace vz
