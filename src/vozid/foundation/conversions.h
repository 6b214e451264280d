// Bodies of the module's conversion functions and the shared helpers they use.
#pragma once
#include "module/defs.h"

#include <cstdint>
#include <string>

namespace vz::conv {

// A new reference from the C API, or the Python error it set.
inline py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Raise `type(msg)` as a Python exception from a body.
[[noreturn]] void raise(PyObject* type, const char* msg);
// The host's `bytes(obj)`: a byte list, a byte string or anything bytes() takes.
py::bytes to_bytes(py::handle obj);
// Value of an exact int that fits in int64 (false when it is anything else).
bool small_int(PyObject* o, long long& out);

// bits.cpp
py::object clearBit(Args& a);
py::object readBit(Args& a);
py::object fillBit(Args& a);
py::object writeBit(Args& a);
py::object changeToTizoPort(Args& a);

// bytes.cpp: one decoder and one encoder per (width, kind)
enum class Num : unsigned char { Unsigned, Signed, Float };
template <int N, Num K> py::object decode(Args& a);
template <int N, Num K> py::object encode(Args& a);
// The bits of an integer target: an int wraps modulo 2^64, a float is cut toward zero first, anything
// else goes through NumPy's `type_name` (e.g. "uint32").
uint64_t integer_bits(py::handle value, const char* type_name);

// text_conversions.cpp
py::object convertU8ListToStr(Args& a);
py::object convertStrToU8List(Args& a);
py::object convertIPAddrTo4U8(Args& a);
py::object convertMACAddrTo6U8(Args& a);

// lists.cpp
py::object convertIntToBinaryList(Args& a);
py::object convertIndexAndBinaryListsToInt(Args& a);
py::object convertIndexListToInt(Args& a);
py::object convertIntToIndexList(Args& a);
py::object coerce(Args& a);
py::object adjustDataList(Args& a);
// coerce(list_, lower, upper) for native callers.
py::object coerce_list(py::handle list_, py::handle lower, py::handle upper);

}  // namespace vz::conv
