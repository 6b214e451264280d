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

// LABEL_DICT may be a script's own mapping: its lookups run by in_script.
bool has_label(const py::object& labels, py::handle name) {
    const int found = in_script([&] { return PySequence_Contains(labels.ptr(), name.ptr()); });
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

std::string identity_in(Self self, const py::object& labels) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    for (py::handle k : cls.attr("__mro__")) {
        py::object name = k.attr("__name__");
        if (has_label(labels, name)) return name.cast<std::string>();
    }
    return cls.attr("__name__").cast<std::string>();
}

}  // namespace

std::string product_identity(Self self) { return identity_in(self, module_labels()); }

py::object product_label(Self self) {
    py::object labels = module_labels();
    py::str id(identity_in(self, labels));
    if (!has_label(labels, id)) return id;
    PyObject* label = in_script([&] { return PyObject_GetItem(labels.ptr(), id.ptr()); });
    if (!label) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(label);
}

std::string display_name(Self self) {
    static PyObject* method = PyUnicode_InternFromString("_getDeviceName");
    // The label and an override's name may be a script's objects: their text runs by in_script.
    if (own_function(self.ptr(), method)) return script_text(product_label(self));
    return script_text(self.attr(method)());
}

}  // namespace vz
