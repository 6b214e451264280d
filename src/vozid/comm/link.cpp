// Request/reply from a device operation through the object's own engine methods.
#include "comm/link.h"

namespace vz {

Call::CallSelf echo(Call& c, py::handle cmd, py::handle data_out, py::handle timeout) {
    if (c.isAsync()) return c.call("_echoPacketWithRetry", py::make_tuple(cmd, data_out));
    py::dict kw;
    kw["timeout"] = timeout;
    return c.call("_echoPacketWithRetry", py::make_tuple(cmd, data_out), kw);
}

Call::CallSelf send_only(Call& c, py::handle cmd, py::handle data_out) {
    return c.call("_sendPacketWithoutReply", py::make_tuple(cmd, data_out));
}

Call::CallSelf broadcast(Call& c, py::handle cmd, py::handle data_out) {
    return c.call("_broadcastPacket", py::make_tuple(cmd, data_out));
}

std::string product_identity(py::handle self) {
    py::object labels;
    try {
        py::handle mod = PyImport_AddModule("vozid");
        labels = mod.attr("LABEL_DICT");
    } catch (py::error_already_set&) {
        labels = py::dict();
    }
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    for (py::handle k : cls.attr("__mro__")) {
        py::object name = k.attr("__name__");
        if (labels.contains(name)) return name.cast<std::string>();
    }
    return cls.attr("__name__").cast<std::string>();
}

}  // namespace vz
