// Request/reply from a device operation through the object's own engine methods.
#include "comm/link.h"

#include "module/function.h"

namespace vz {

Call::CallSelf echo(Call& c, py::handle cmd, py::handle data_out, py::handle timeout) {
    if (c.isAsync()) return c.call("_echoPacketWithRetry", py::make_tuple(cmd, data_out));
    py::dict kw;
    kw["timeout"] = timeout;
    return c.call("_echoPacketWithRetry", py::make_tuple(cmd, data_out), kw);
}

// The send takes no time-out, even from an operation that has one.
Call::CallSelf send_only(Call& c, py::handle cmd, py::handle data_out) {
    return c.call("_sendPacketWithoutReply", py::make_tuple(cmd, data_out), py::dict(), false);
}

Call::CallSelf broadcast(Call& c, py::handle cmd, py::handle data_out) {
    return c.call("_broadcastPacket", py::make_tuple(cmd, data_out));
}

namespace {

py::object module_labels() {
    try {
        py::handle mod = PyImport_AddModule("vozid");
        return mod.attr("LABEL_DICT");
    } catch (py::error_already_set&) {
        return py::dict();
    }
}

std::string identity_in(Self self, const py::object& labels) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    for (py::handle k : cls.attr("__mro__")) {
        py::object name = k.attr("__name__");
        if (labels.contains(name)) return name.cast<std::string>();
    }
    return cls.attr("__name__").cast<std::string>();
}

}  // namespace

std::string product_identity(Self self) { return identity_in(self, module_labels()); }

py::object product_label(Self self) {
    py::object labels = module_labels();
    py::str id(identity_in(self, labels));
    if (labels.contains(id)) return labels[id];
    return id;
}

std::string display_name(Self self) {
    static PyObject* method = PyUnicode_InternFromString("_getDeviceName");
    if (own_function(self.ptr(), method)) return py::str(product_label(self));
    return py::str(self.attr(method)());
}

}  // namespace vz
