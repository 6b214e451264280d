// The steps of a channel's life: its receiving thread made, opened on a connection, parked, stopped; and
// the steps that the device classes' closes share.
#include "comm/channels.h"

#include <algorithm>
#include <exception>

#include <pybind11/pybind11.h>

#include "foundation/params.h"

#include "comm/devices.h"
#include "comm/link.h"
#include "comm/unclosed.h"
#include "comm/views.h"
#include "foundation/raise.h"
#include "vozid/comm/native/usb_transport.h"
#include "module/gil.h"

namespace vz {


namespace {

comm::Receiver* receiver(DeviceCore& core, const Channel& ch) {
    std::lock_guard lock(core.receivers_mutex);
    auto it = core.receivers.find(ch.name);
    return it == core.receivers.end() ? nullptr : it->second.get();
}

std::shared_ptr<comm::Transport> transport_of(py::handle client) {
    auto cc = client_core_of(client);
    return cc ? cc->get() : nullptr;
}

}  // namespace

// Closing a channel may wait on the device (a USB release); never hold the GIL meanwhile. An inherited
// transport is the parent's connection: the child lets go of it without releasing it.
void close_transport(py::handle client) {
    auto cc = any_client_core_of(client);
    if (!cc || cc->inherited()) return;
    if (auto t = cc->get()) {
        Unlocked nogil;
        t->close();
    }
}

// An object closed by its finalizer says nothing: the script that dropped it is elsewhere by then.
void print_unless_quiet(const std::string& text) {
    if (!closing_quietly()) py::print(text);
}

// Whether a disconnect or close prints what it did: it was asked to be verbose (argument `i`), and the
// object is not inherited across a fork. Letting go of an inherited object disconnects and closes nothing
// (the connection and the handle are the parent's): it says nothing.
bool verbose_and_not_inherited(const Args& a, size_t i) {
    return py::bool_(py::reinterpret_borrow<py::object>(a[i])) && !any_core_of(a.self())->inherited();
}

// Makes the channel's receiving thread (waiting at its closed gate) and its Python-side attributes.
void start_channel(Args& a, const Channel& ch) {
    auto core = core_of(a.self());
    size_t read_size = static_cast<size_t>(std::max(1LL, int_param(a.global(ch.read_size), ch.read_size)));
    std::weak_ptr<DeviceCore> weak = core;
    const comm::LinkEnd lost_as = ch.lost_as;
    // The core joins its receiving threads before it goes, so the report needs no reference to it: one
    // taken here could be the last, and the core would then be destroyed on its own receiving thread.
    // The connection it reports is the current one: a disconnect parks the thread (waiting for a report
    // under way) before the next connect begins another.
    DeviceCore* owner = core.get();
    auto rx = std::make_unique<comm::Receiver>(core->pools, read_size, [owner, lost_as](const std::string&) {
        if (lost_as != comm::LinkEnd::Live) report_lost(*owner, lost_as, owner->link.current());
    });
    rx->set_classifier(core->classifier);
    comm::Receiver* raw = rx.get();
    {
        std::lock_guard lock(core->receivers_mutex);
        core->receivers[ch.name] = std::move(rx);
    }
    auto gate = std::make_shared<Gate>();
    gate->acquire = [weak, raw](double) {
        if (auto c = weak.lock()) {
            Unlocked nogil;
            raw->close_gate();
        }
        return true;
    };
    // Releasing the gate by hand lets the thread read again, if the channel has an open transport.
    py::object device_ref = py::weakref(a.self().plain());
    const char* client_attr = ch.client;
    gate->release = [weak, raw, device_ref, client_attr] {
        auto c = weak.lock();
        py::object device = device_ref();
        if (!c || device.is_none()) return;
        auto t = transport_of(Self(device).attr(client_attr));
        if (!t || !t->is_open()) return;
        Unlocked nogil;
        raw->open_gate(t);
    };
    gate->locked = [weak, raw] {
        auto c = weak.lock();
        return !c || !raw->gate_open();
    };
    a.self().attr(ch.lock) = make_gate_view(core, gate);
    auto info = std::make_shared<ThreadInfo>();
    info->name = std::string(ch.rx_method);
    info->alive = [weak, raw] {
        auto c = weak.lock();
        return c && raw->running();
    };
    info->join = [weak, raw](double) {
        if (auto c = weak.lock()) raw->stop();
    };
    a.self().attr(ch.thread) = make_thread_view(core, info);
}

// Connect: hand the client's transport to the receiving thread and open its gate.
void open_channel(Args& a, const Channel& ch) {
    auto core = core_of(a.self());
    comm::Receiver* rx = receiver(*core, ch);
    if (!rx) return;
    core->classifier = read_classifier(a.globals());
    rx->set_classifier(core->classifier);
    auto t = transport_of(a.self().attr(ch.client));
    // What the device held from before this open answers no request made on it: it only settles
    // what earlier connections are owed, before any call of this one can send.
    if (auto usb = std::dynamic_pointer_cast<comm::UsbTransport>(t))
        usb->take_held([&](const comm::Frame& f) { core->pools.drop_held(f.cmd, f.payload, f.len, core->classifier); });
    comm::Epoch epoch{};
    if (ch.carries_requests()) {
        // A new epoch of the link. A new TCP connection can carry no reply to a request written on an
        // earlier one: it owes none. USB replies come through the same endpoints whatever the handle.
        // The connection carries this epoch's frames only, while the epoch lasts: one of an earlier call,
        // still waiting to be written, is refused by it. Told in the epoch's begin, before the waits that the
        // begin wakes can run script code (an event loop's wake-up) where another thread may start a call on
        // the new epoch. The transport may outlive the object: it looks at the link through a weak hold.
        std::shared_ptr<const comm::LinkEpochs> link(core, &core->link);
        epoch = core->link.begin(ch.lost_as == comm::LinkEnd::LostNetwork, [&](comm::Epoch opening) {
            if (t) t->serve(link, opening);
        });
    }
    // A USB write can find the device lost before the receiving thread does. The transport may outlive
    // the object (a script can keep its client), hence the weak reference; a late write of a stale call
    // ends only its own connection.
    if (auto usb = std::dynamic_pointer_cast<comm::UsbTransport>(t); usb && ch.carries_requests()) {
        std::weak_ptr<DeviceCore> weak = core;
        const comm::LinkEnd lost_as = ch.lost_as;
        usb->on_lost([weak, lost_as, epoch](const std::string&) {
            if (auto c = weak.lock()) report_lost(*c, lost_as, epoch);
        });
    }
    Unlocked nogil;
    rx->open_gate(t);
}

// Disconnect: park the receiving thread at its gate (so the transport may be closed). An inherited
// object's receiving threads are the parent's: there is nothing here to park or stop.
void shut_channel(Args& a, const Channel& ch) {
    auto core = any_core_of(a.self());
    if (core->inherited()) return;
    if (ch.carries_requests()) {
        // No reply can come any more: the calls waiting on the device (for their turn, owed replies, a
        // reply or a send) end now with the not-connected error, as on close, rather than at their time
        // limit, whatever connect follows. Before the transport closes, so that a send it cuts short
        // reports the same. A connection already lost keeps its own error. The end gives back the turns of
        // the calls made on it: one whose event loop cannot run (a blocking call on the loop's thread) holds
        // up no call on the next connection. The end wakes the waits itself.
        if (!core->link.end(core->link.current(), comm::LinkEnd::Disconnected) && current_link_lost(*core)) {
            // Lost before: the calls of that connection keep its error, while those begun from now on fail
            // as not connected, as after any disconnect. They begin on an epoch of no connection, ended at once.
            core->link.end(core->link.begin(false), comm::LinkEnd::Disconnected);
        }
    }
    if (comm::Receiver* rx = receiver(*core, ch)) {
        Unlocked nogil;
        rx->close_gate();
    }
}

void stop_channel(Args& a, const Channel& ch) {
    auto core = any_core_of(a.self());
    if (core->inherited()) return;
    if (comm::Receiver* rx = receiver(*core, ch)) {
        Unlocked nogil;
        rx->stop();
    }
}

bool flag(Self self, const char* attr) { return py::bool_(self.attr(attr)); }

// Whether the connection the link holds now was lost under it (reset by the device, or the device left the
// bus): it is no connection any more, though nothing has let go of it yet.
bool current_link_lost(const DeviceCore& core) {
    const comm::LinkEnd end = core.link.end_of(core.link.current());
    return end == comm::LinkEnd::LostNetwork || end == comm::LinkEnd::LostUsb;
}

// The one look at whether a channel is connected. Whether it holds a connection is what its connect or
// disconnect set; whether that connection was lost is the link's own record for a channel that carries
// requests, and its receiving thread's for one that carries none (a Wi-Fi product's data channel, whose loss
// ends no call). An inherited object's receiving threads are the parent's: nothing of them is looked at.
ChannelState channel_state(Self self, const Channel& ch) {
    if (!py::bool_(status_as_set(self, ch))) return ChannelState::none;
    auto core = any_core_of(self);
    bool lost = false;
    if (ch.carries_requests()) {
        lost = current_link_lost(*core);
    } else if (!core->inherited()) {
        const comm::Receiver* rx = receiver(*core, ch);
        lost = rx && rx->connection_lost();
    }
    return lost ? ChannelState::lost : ChannelState::live;
}

// Read from the instance itself, as the connect or disconnect set it: a script's property or __getattr__ in a
// subclass does not decide what the object holds.
py::object status_as_set(Self self, const Channel& ch) {
    py::dict own = py::getattr(self.plain(), "__dict__");
    return own.contains(ch.status) ? py::object(own[ch.status]) : py::object(py::bool_(false));
}

// Connecting a closed object again is not supported: it says so instead of half-working. Nor is
// connecting an object inherited across a fork: its pools and threads are the parent's.
void refuse_if_closed(Self self) {
    auto core = any_core_of(self);
    if (core->link.closed() || core->inherited()) raise_not_open(self, true);
}

// A network channel's disconnect: park the thread, close the socket, clear the status. The socket
// is released even when its shutdown fails, so the object is disconnected either way; the failure
// is still reported.
void disconnect_network_channel(Args& a, const Channel& ch) {
    shut_channel(a, ch);
    ScriptValue client = a.self().attr(ch.client);
    try {
        client.attr("disconnect")();
    } catch (py::error_already_set&) {
        a.self().attr(ch.status) = false;
        throw;
    }
    a.self().attr(ch.status) = false;
}

// A connect finds the channel's connection lost: it lets go of it as a disconnect does, so that it then
// connects anew. That the connection was lost is no news to the script by now, so the failed shutdown of
// the dead socket is not raised.
void let_go_of_lost_channel(Args& a, const Channel& ch) {
    try {
        disconnect_network_channel(a, ch);
    } catch (py::error_already_set& e) {
        if (!e.matches(a.global("NetworkConnectionLostError"))) throw;
    }
}


namespace {

// Keeps what a close's disconnect step raised for the end of the close, unless a first error is kept
// already. A lost connection is no news by now: the close lets go of it and returns quietly.
void keep_for_close(Args& a, std::exception_ptr& first) {
    rethrow_thread_exit();
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (e.matches(a.global("NetworkConnectionLostError"))) return;
    } catch (...) {
    }
    if (!first) first = std::current_exception();
}

}  // namespace

// Closed from here on: requests waiting for a reply, or in a send that the device does not take in, end
// now with the closed error instead of at their time-out or with the socket's error. Then the object's own
// disconnect, once in a close: it may be a script's, which the close runs however far it gets (it waits,
// it raises, Ctrl-C ends it), and which a close that another close stopped part-way does not run again.
void disconnect_once_for_close(Args& a, const char* status, std::exception_ptr& first) {
    auto core = any_core_of(a.self());
    core->link.close_reached(comm::Closing::begun);
    // An inherited object's pools may be locked for good, and nobody here waits in them.
    if (!core->inherited()) core->pools.interrupt_waits();
    Self self = a.self();
    if (!close_left(self).disconnect || !flag(self, status)) return;
    core->link.close_reached(comm::Closing::disconnect_called);
    try {
        call_in_close(self, "disconnect");
    } catch (...) {
        keep_for_close(a, first);
    }
}

// The first step of every device class's close. Whatever the object's disconnect did, the library's own
// (`own`, the class's disconnect) lets go of what is still connected, so the object never stays half-open.
void disconnect_for_close(Args& a, const char* status, Body own, std::exception_ptr& first) {
    disconnect_once_for_close(a, status, first);
    if (!flag(a.self(), status)) return;
    try {
        own(a);
    } catch (...) {
        keep_for_close(a, first);
    }
}

std::exception_ptr close_device(Args& a, std::initializer_list<Channel> channels, const char* status, Body own) {
    std::exception_ptr first;
    disconnect_for_close(a, status, own, first);
    a.global("Device").attr("close")(a.self(), false);
    for (const Channel& ch : channels) stop_channel(a, ch);
    return first;
}

// The device's own steps are done: a later close finds nothing of them left to do. The error of a step,
// kept until now, is raised.
void device_released(Self self, std::exception_ptr first) {
    any_core_of(self)->link.close_reached(comm::Closing::released);
    if (first) std::rethrow_exception(first);
}

// The receiving threads are native; the methods that stand for them return at once.
py::object receiving_thread(Args&) { return py::none(); }

}  // namespace vz
