// Shared pieces of the system-service operations.
#include "blocks/system/common.h"

#include <cstdio>

#include "foundation/raise.h"

namespace vz::sys {

// Takes what PyBytes_FromObject takes: an object with the buffer protocol or an iterable of
// integers from 0 to 255. Other input raises the Python error instead of giving an empty text.
py::str text_of(py::handle bytes) {
    PyObject* b = PyBytes_FromObject(bytes.ptr());
    if (!b) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(b);
    // The whole reply is decoded before it is cut, so bad bytes after the NUL still fail.
    PyObject* u = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "strict");
    if (!u) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(u);
    Py_ssize_t nul = PyUnicode_FindChar(u, 0, 0, PyUnicode_GET_LENGTH(u), 1);
    // The search has two negative results: -2 means it failed with a Python error set, -1 means
    // there is no NUL. The error has to be tested first, or it would pass for a text without NUL.
    if (nul == -2) throw py::error_already_set();
    if (nul < 0) return text;
    // The bytes 65, 66, 0, 67 give "AB", and a leading NUL gives an empty text.
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(u, 0, nul));
}

std::string dotted(py::handle reply, Py_ssize_t at) {
    long b[4];
    for (int i = 0; i < 4; ++i) b[i] = reply_byte(reply, at + i);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld.%ld.%ld.%ld", b[0], b[1], b[2], b[3]);
    return buf;
}

py::object call_global(const Call& c, const char* name, py::handle a) { return c.args.global(name)(a); }

py::object call_global(const Call& c, const char* name, py::handle a, py::handle b) {
    return c.args.global(name)(a, b);
}

void check_type(const Call& c, py::handle value, PyTypeObject* type) {
    call_global(c, nm::checkInputType, value, reinterpret_cast<PyObject*>(type));
}

py::list mac_bytes(const Call& c, py::handle text) {
    // A text naming fewer or more than six fields would address no device, or the wrong one.
    py::object fields = py::reinterpret_borrow<py::object>(text).attr("split")(":");
    // The empty text splits into one empty field, so it is refused here too.
    if (py::len(fields) != 6) raise_error(nm::InputDataNotInRangeError);
    return py::list(call_global(c, nm::convertMACAddrTo6U8, text));
}

py::object status_of_reply(py::handle reply) { return py::int_(firmware_status(py::int_(reply_byte(reply, 0)))); }

// Goes through normal attribute setting, so a property or __setattr__ of the object runs, and its
// error is passed on.
void store(Self self, const char* name, py::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::list bytes_list(std::initializer_list<py::object> items) {
    py::list out;
    for (const py::object& o : items) out.append(o);
    return out;
}

py::list u16_values(const Call& c, py::handle reply, int n) {
    // Called for its length check alone, before the first pair is converted.
    reply_length(reply, 2 * n);
    py::list out;
    // With n = 2 the slices are bytes 0 to 1 and bytes 2 to 3.
    for (int i = 0; i < n; ++i) out.append(call_global(c, nm::convert2U8ToU16, reply_slice(reply, 2 * i, 2 * i + 2)));
    return out;
}

}  // namespace vz::sys
