// Big-endian byte-list codecs: unsigned, signed and IEEE 754 values of 2, 4 and 8 bytes.
#include "foundation/conversions.h"

#include <pybind11/pybind11.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace vz::conv {
namespace {

// The unsigned type exactly N bytes wide; any N other than 2 or 4 gives the 64-bit one.
template <int N> using Bits = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
template <int N> using SBits = std::make_signed_t<Bits<N>>;

// The n bytes of `obj`; the host's bytes() rules for the elements, the host's struct error for the length.
template <int N> uint64_t read_be(py::handle obj) {
    uint8_t raw[N];
    bool fast = false;
    // A list of plain small integers is by far the common case: skip building a bytes object.
    if (PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) == N) {
        fast = true;
        for (int i = 0; i < N && fast; ++i) {
            long long v;
            // One element outside 0 to 255 or not a small integer drops the whole list to the slow
            // path, which fills raw anew or raises the error Python would.
            if (small_int(PyList_GET_ITEM(obj.ptr(), i), v) && v >= 0 && v <= 255) raw[i] = uint8_t(v);
            else fast = false;
        }
    }
    if (!fast) {
        py::bytes b = to_bytes(obj);
        char* data;
        Py_ssize_t len;
        PyBytes_AsStringAndSize(b.ptr(), &data, &len);
        // Must precede the copy, because raw has room for exactly N bytes.
        if (len != N) {
            py::object err = py::module_::import("struct").attr("error");
            std::string msg = "unpack requires a buffer of " + std::to_string(N) + " bytes";
            raise(err.ptr(), msg.c_str());
        }
        std::memcpy(raw, data, N);
    }
    // The first byte ends up most significant: [1, 2] gives 1 * 256 + 2 = 258.
    uint64_t v = 0;
    for (int i = 0; i < N; ++i) v = (v << 8) | raw[i];
    return v;
}

// Fills the list from the end with the lowest byte each time, so bits above 8n are dropped: 65537
// with n = 2 gives [0, 1]. PyList_SET_ITEM takes over the new reference and fits here because the
// slots of the new list are still empty.
py::list write_be(uint64_t v, int n) {
    py::list out(n);
    for (int i = n - 1; i >= 0; --i, v >>= 8) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLong(long(v & 0xFF)));
    return out;
}

// NumPy's scalar type of the target, for arguments that are neither numbers nor number-like.
py::object numpy_cast(const char* type_name, py::handle value) {
    return py::module_::import("numpy").attr(type_name)(value);
}

const char* numpy_name(int n, Num k) {
    switch (k) {
        case Num::Unsigned: return n == 2 ? "uint16" : n == 4 ? "uint32" : "uint64";
        case Num::Signed: return n == 2 ? "int16" : n == 4 ? "int32" : "int64";
        default: return n == 4 ? "float32" : "float64";
    }
}

// Truncates toward zero and returns the two's-complement bits: -1.7 becomes -1, all bits set. NaN
// and infinity have no integer value and raise Python's own errors for them.
uint64_t float_to_bits(double d) {
    if (std::isnan(d)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(d)) raise(PyExc_ValueError, "cannot convert float infinity to integer");
    d = std::trunc(d);
    // Below this bound the value fits int64_t. A larger one would make the cast undefined, so it
    // goes through a Python integer and is reduced modulo 2^64.
    if (std::fabs(d) < 9.2e18) return uint64_t(int64_t(d));
    py::object big = py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
    return PyLong_AsUnsignedLongLongMask(big.ptr());
}

double float_value(py::handle value, const char* type_name) {
    PyObject* v = value.ptr();
    auto* nb = Py_TYPE(v)->tp_as_number;
    // A value with no numeric conversion, such as the text "1.5", is cast by NumPy; item() turns
    // the scalar into a Python float, which ends the recursion on the second pass.
    if (!PyFloat_Check(v) && !PyLong_Check(v) && !PyIndex_Check(v) && !(nb && nb->nb_float))
        return float_value(numpy_cast(type_name, value).attr("item")(), type_name);
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Round to single precision, ties to even; beyond the largest finite single it is infinity.
float to_single(double d) {
    // The bound lies halfway between the largest finite single and 2^128, where ties to even
    // rounds up to infinity. It is handled by hand because C++ leaves a cast of an out-of-range
    // double undefined.
    if (!std::isnan(d) && std::fabs(d) >= 0x1.ffffffp127) return std::copysign(INFINITY, float(d > 0 ? 1 : -1));
    return float(d);
}

}  // namespace

// Integer targets: a value out of range wraps modulo 2^64 here and modulo 2^(8n) at the write;
// a float is truncated toward zero first.
uint64_t integer_bits(py::handle value, const char* type_name) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v)) {
        uint64_t r = PyLong_AsUnsignedLongLongMask(v);
        // -1 legitimately yields all bits set, the same value that marks an error, hence the
        // second test.
        if (r == uint64_t(-1) && PyErr_Occurred()) throw py::error_already_set();
        return r;
    }
    if (PyFloat_Check(v)) return float_to_bits(PyFloat_AS_DOUBLE(v));
    if (PyIndex_Check(v)) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v));
        if (!i) throw py::error_already_set();
        return PyLong_AsUnsignedLongLongMask(i.ptr());
    }
    if (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float) {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return float_to_bits(d);
    }
    // The NumPy scalar's item() is a Python integer, so the next pass ends in the first branch.
    return integer_bits(numpy_cast(type_name, value).attr("item")(), type_name);
}

template <int N, Num K> py::object decode(Args& a) {
    uint64_t v = read_be<N>(a[0]);
    if constexpr (K == Num::Unsigned) {
        return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v));
    } else if constexpr (K == Num::Signed) {
        // Narrowing to N bytes first puts the sign bit in place: [255, 254] is 65534 as uint16_t
        // and -2 as int16_t. Without it the value would stay positive.
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(SBits<N>(Bits<N>(v))));
    } else if constexpr (N == 4) {
        uint32_t bits = uint32_t(v);
        float f;
        // Copies the bit pattern instead of converting the number: [63, 128, 0, 0] is 0x3F800000,
        // which is 1.0.
        std::memcpy(&f, &bits, 4);
        return py::float_(double(f));
    } else {
        double d;
        std::memcpy(&d, &v, 8);
        return py::float_(d);
    }
}

template <int N, Num K> py::object encode(Args& a) {
    const char* type_name = numpy_name(N, K);
    if constexpr (K == Num::Float) {
        double d = float_value(a[0], type_name);
        if constexpr (N == 4) {
            float f = to_single(d);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            return write_be(bits, 4);
        } else {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            return write_be(bits, 8);
        }
    } else {
        // Signed and unsigned share this path, as two's complement gives both the same bytes: -2
        // in two bytes is [255, 254]. The kind matters only for the NumPy type of the fallback.
        return write_be(integer_bits(a[0], type_name), N);
    }
}

// The templates are defined in this source file, so other files can link only to the pairs
// instantiated here; a new width or kind needs its own entry.
#define VZ_CODEC(n, k) template py::object decode<n, Num::k>(Args&); template py::object encode<n, Num::k>(Args&);
VZ_CODEC(2, Unsigned) VZ_CODEC(4, Unsigned) VZ_CODEC(8, Unsigned)
VZ_CODEC(2, Signed) VZ_CODEC(4, Signed) VZ_CODEC(8, Signed)
VZ_CODEC(4, Float) VZ_CODEC(8, Float)
#undef VZ_CODEC

}  // namespace vz::conv
