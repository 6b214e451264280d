// Shared pieces of the system-service operations: text and address decoding from replies, the
// argument checks and the status mapping, all resolved in the module namespace at call time.
#pragma once
#include <string>

#include "blocks/system/names.h"
#include "blocks/wire.h"
#include "comm/link.h"

namespace vz::sys {

// Reply bytes decoded as strict UTF-8 and cut before the first NUL.
py::str text_of(py::handle bytes);
// The first `n` big-endian 16-bit values of a reply, through the module's convert2U8ToU16; a reply
// of fewer than 2n bytes is short.
py::list u16_values(const Call& c, py::handle reply, int n);
// Four bytes from `at` as dotted decimal ("10.1.0.7").
std::string dotted(py::handle reply, Py_ssize_t at);

// The module's own checks and conversions, looked up when called so a rebinding is seen.
py::object call_global(const Call& c, const char* name, py::handle a);
py::object call_global(const Call& c, const char* name, py::handle a, py::handle b);
// checkInputType(value, type).
void check_type(const Call& c, py::handle value, PyTypeObject* type);
// The MAC text as its byte values; a text of other than six fields is refused before it is converted.
py::list mac_bytes(const Call& c, py::handle text);

// What a setter returns for its reply: 0, or the code of the firmware error that byte 0 maps to.
py::object status_of_reply(py::handle reply);

// obj.name = value.
void store(Self self, const char* name, py::handle value);
// A list of the given byte values (py objects or ints).
py::list bytes_list(std::initializer_list<py::object> items);

}  // namespace vz::sys
