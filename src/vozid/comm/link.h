// What a device operation uses to reach its device: request/reply through the object's own engine
// methods (so a script's override is honoured), in the form the operation runs in.
#pragma once
#include <string>

#include "module/op.h"

namespace vz {

// Sends `cmd` with `data_out` (a list of byte values) and gives the reply payload (bytes):
//   blocking form: self._echoPacketWithRetry(cmd, data_out, timeout=timeout)
//   async form:    await self._echoPacketWithRetry_async(cmd, data_out)   (timeout unused)
// Use: `py::bytes reply = co_await echo(c, cmd, data, timeout_arg(c));`
Call::CallSelf echo(Call& c, py::handle cmd, py::handle data_out, py::handle timeout);
// The same with the operation's own timeout: `py::object reply = co_await echo(c, cmd, data);`.
inline Call::CallSelf echo(Call& c, py::handle cmd, py::handle data_out) { return echo(c, cmd, data_out, c.timeout()); }
// Sends without waiting for a reply (_sendPacketWithoutReply / _sendPacketWithoutReply_async).
Call::CallSelf send_only(Call& c, py::handle cmd, py::handle data_out);
// Broadcasts and collects the answers (_broadcastPacket / _broadcastPacket_async).
Call::CallSelf broadcast(Call& c, py::handle cmd, py::handle data_out);

// The `timeout` argument of a blocking operation; None in the async form.
inline py::object timeout_arg(const Call& c) { return c.timeout(); }

// A module global read at call time, e.g. a command code: `global(c, "GET_DEVICE_INFO")`.
inline ScriptValue global(const Call& c, const char* name) { return c.args.global(name); }


// The product identity of a device object: the first class along its method resolution order whose
// name has a label in LABEL_DICT (read at call time); with none, its own class name.
std::string product_identity(Self self);

// The display name of a device object, the one lookup that every printed line and product rule uses:
// the label of its product identity in LABEL_DICT (read at call time), or the identity itself when it
// has no label. A script's override of `_getDeviceName` is called instead.
std::string display_name(Self self);
// The library's own display name, without looking for an override (the body of `_getDeviceName`).
py::object product_label(Self self);

}  // namespace vz
