// One channel of a device object (a transport, its gate and its receiving thread) and the steps that the
// device classes' connects, disconnects and closes are made of.
#pragma once
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "module/defs.h"
#include "comm/core.h"

namespace vz {

// One channel of a device object: the attributes it shows and how much one receive asks for.
struct Channel {
    const char* name;
    const char* client;
    const char* status;
    const char* lock;
    const char* thread;
    const char* read_size;  // module constant
    const char* rx_method;  // the method that stands for the receiving thread
    // How a connection of this channel lost under it ends the object's link (its calls fail with that
    // error); Live for a channel that carries no requests, whose loss ends no call.
    comm::LinkEnd lost_as;
    bool carries_requests() const { return lost_as != comm::LinkEnd::Live; }
};

inline constexpr Channel k_usb_channel{"cmd", "client_cmd", "connect_status_cmd", "recv_cmd_lock", "recv_cmd_thread",
                        "USB_PKT_SIZE", "_recvCMDThread", comm::LinkEnd::LostUsb};
inline constexpr Channel k_cmd_channel{"cmd", "client_cmd", "connect_status_cmd", "recv_cmd_lock", "recv_cmd_thread",
                        "TCP_PKT_LENGTH_MAX", "_recvCMDThread", comm::LinkEnd::LostNetwork};
inline constexpr Channel k_udp_channel{"udp", "client_udp", "connect_status_udp", "recv_udp_lock", "recv_udp_thread",
                        "UDP_PKT_LENGTH_MAX", "_recvUDPThread", comm::LinkEnd::Live};
inline constexpr Channel k_data_channel{"data", "client_data", "connect_status_data", "recv_data_lock", "recv_data_thread",
                         "TCP_DATA_LENGTH_MAX", "_recvDataThread", comm::LinkEnd::Live};

// The channel's receiving thread (waiting at its closed gate) and its Python-side attributes.
void start_channel(Args& a, const Channel& ch);
// Connect: the client's transport goes to the receiving thread, whose gate opens.
void open_channel(Args& a, const Channel& ch);
// Disconnect: the receiving thread parks at its gate, so the transport may be closed.
void shut_channel(Args& a, const Channel& ch);
void stop_channel(Args& a, const Channel& ch);
// Closing a channel's transport, without the GIL; an inherited one is only let go of.
void close_transport(py::handle client);
// A network channel's disconnect: the thread parked, the socket closed, the status cleared.
void disconnect_network_channel(Args& a, const Channel& ch);
// A connect's letting go of a lost connection, as a disconnect does, without raising the lost error.
void let_go_of_lost_channel(Args& a, const Channel& ch);
// Marks the object closed, then calls its own disconnect when `status` says it is connected and no close
// called it before; what it raised (a lost connection aside) goes to `first`, if empty, for the close to
// raise at its end.
void disconnect_once_for_close(Args& a, const char* status, std::exception_ptr& first);
// The first step of every device class's close: the above, then the library's own disconnect (`own`, the
// class's) should the object's have left it connected.
void disconnect_for_close(Args& a, const char* status, Body own, std::exception_ptr& first);
// Disconnect when connected, then Device.close, then the channels' threads end; gives what the disconnect
// raised, for device_released.
std::exception_ptr close_device(Args& a, std::initializer_list<Channel> channels, const char* status, Body own);
// Records that the device's own close steps are done, then raises `first`, if any.
void device_released(Self self, std::exception_ptr first);
// Connecting a closed object, or one inherited across a fork, raises.
void refuse_if_closed(Self self);
bool flag(Self self, const char* attr);
// Whether the connection the link holds now was lost under it.
bool current_link_lost(const DeviceCore& core);
// How the object's connection on a channel stands: none held, live, or lost under it (reset or ended by the
// device) and not let go of yet.
enum class ChannelState { none, live, lost };
ChannelState channel_state(Self self, const Channel& ch);
// The status as the object's connect or disconnect set it, whether or not the connection was lost since.
py::object status_as_set(Self self, const Channel& ch);
// Prints a line, unless the object is being closed by its finalizer.
void print_unless_quiet(const std::string& text);
// Whether a disconnect or close prints what it did (argument `i`, and the object is not inherited).
bool verbose_and_not_inherited(const Args& a, size_t i);
// The methods that stand for a channel's receiving thread (`_recvCMDThread`, ...).
py::object receiving_thread(Args&);

}  // namespace vz
