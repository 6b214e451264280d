// Reply readers, request fields, the status mapping and the product lookup shared by every block.
#include "blocks/wire.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace vz {
namespace {

// The first argument is the index of the missing byte, not a length.
[[noreturn]] void short_reply(Py_ssize_t asked, Py_ssize_t have) {
    PyErr_Format(PyExc_IndexError, "reply too short: byte %zd asked of %zd", asked, have);
    throw py::error_already_set();
}

// Reads a big-endian field: bytes 1 and 44 give 1 * 256 + 44 = 300. The whole width is checked
// first, so a field cut off in the middle is an error and never a partial value.
unsigned long unsigned_be(py::handle reply, Py_ssize_t i, int width) {
    reply_length(reply, i + width);
    unsigned long v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | (static_cast<unsigned long>(reply_byte(reply, i + k)) & 0xFF);
    return v;
}

// The integer value of an argument, or the library's type / range errors.
long long checked_int(py::handle value, long long lo, long long hi) {
    // Accepts an int or anything with __index__ and refuses floats and text instead of truncating
    // them. Python's own TypeError is cleared so that the library's error replaces it.
    PyObject* idx = PyNumber_Index(value.ptr());
    if (!idx) {
        PyErr_Clear();
        raise_error("InputTypeNotCorrectError");
    }
    int overflow = 0;
    // A value too large for long long sets overflow without a Python exception, so it ends in the
    // range error below. The reference is dropped before anything can throw.
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < lo || v > hi) raise_error("InputDataNotInRangeError");
    return v;
}

// Appends the highest byte first, the reverse of unsigned_be: 300 in two bytes becomes 1, 44.
void put_be(py::list& out, unsigned long long v, int width) {
    for (int k = width - 1; k >= 0; --k) out.append(py::int_((v >> (8 * k)) & 0xFF));
}

}  // namespace

Py_ssize_t reply_length(py::handle reply, Py_ssize_t need) {
    Py_ssize_t n = PySequence_Size(reply.ptr());
    if (n < 0) throw py::error_already_set();
    // Turns the needed length into the index of its last byte: a need of 2 on a one-byte reply
    // reports byte 1 asked of 1.
    if (n < need) short_reply(need - 1, n);
    return n;
}

long reply_byte(py::handle reply, Py_ssize_t i) {
    Py_ssize_t n = reply_length(reply);
    // Negative indices are refused here because PySequence_GetItem would count them from the end.
    if (i >= n || i < 0) short_reply(i, n);
    py::object b = py::reinterpret_steal<py::object>(PySequence_GetItem(reply.ptr(), i));
    if (!b) throw py::error_already_set();
    long v = PyLong_AsLong(b.ptr());
    // -1 is both a legal value and the error mark, so only a pending exception makes it a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

unsigned long reply_u16(py::handle reply, Py_ssize_t i) { return unsigned_be(reply, i, 2); }
// The cast to 16 bits restores the sign: 0xFF80 is read as 65408 and becomes -128.
long reply_i16(py::handle reply, Py_ssize_t i) { return static_cast<int16_t>(unsigned_be(reply, i, 2)); }
unsigned long reply_u32(py::handle reply, Py_ssize_t i) { return unsigned_be(reply, i, 4); }
long reply_i32(py::handle reply, Py_ssize_t i) { return static_cast<int32_t>(unsigned_be(reply, i, 4)); }

// Copies the bit pattern instead of converting the number: 0x41C80000 becomes 25.0.
double reply_f32(py::handle reply, Py_ssize_t i) {
    uint32_t bits = static_cast<uint32_t>(unsigned_be(reply, i, 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

py::object reply_slice(py::handle reply, Py_ssize_t lo, Py_ssize_t hi) {
    PyObject* s = PySequence_GetSlice(reply.ptr(), lo, hi);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object status_code(long status) { return py::int_(firmware_status(py::int_(status))); }
py::object reply_status(py::handle reply, Py_ssize_t i) { return status_code(reply_byte(reply, i)); }

void put_u8(py::list& out, py::handle value) { put_be(out, checked_int(value, 0, 0xFF), 1); }
void put_u16(py::list& out, py::handle value) { put_be(out, checked_int(value, 0, 0xFFFF), 2); }
void put_u32(py::list& out, py::handle value) { put_be(out, checked_int(value, 0, 0xFFFFFFFFLL), 4); }
// Negative values go out in two's complement: -2 becomes 255, 255, 255, 254.
void put_i32(py::list& out, py::handle value) {
    put_be(out, static_cast<uint32_t>(checked_int(value, INT32_MIN, INT32_MAX)), 4);
}

// The value is rounded to single precision before its bits are sent: 25.0 becomes 65, 200, 0, 0.
void put_f32(py::list& out, double value) {
    float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_be(out, bits, 4);
}

long int_arg(py::handle value) { return static_cast<long>(checked_int(value, LONG_MIN, LONG_MAX)); }

// A comparison can run Python code and fail; the negative result is rethrown, not taken as true.
// For equality, an object always equals itself, without its __eq__ being asked.
bool py_compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool py_equal(py::handle a, py::handle b) { return py_compare(a, b, Py_EQ); }

bool is_negative(py::handle v) { return py_compare(v, py::int_(0), Py_LT); }

// Only the blocking form passes a timeout on; for a coroutine the dict stays empty.
py::dict timeout_kw(const Call& c) {
    py::dict kw;
    if (!c.isAsync()) kw["timeout"] = c.timeout();
    return kw;
}

Product product_of(Self self) {
    // A name's position is its Product value, so the list must follow the order of the enum. The
    // assertion below catches a missing entry but not two swapped ones.
    static const char* const k_names[] = {"", "TalloB", "TalloC", "TalloE", "TalloF", "TalloG", "TalloH", "TalloJ",
                                          "Tizo", "Servan_QK", "Kestrax", "CorraK", "CorraM", "CorraN", "CorraP",
                                          "CorraR", "CorraZ", "SkyvaX", "SkyvaY"};
    static_assert(sizeof k_names / sizeof *k_names == static_cast<size_t>(Product::count_));
    std::string id = product_identity(self);
    for (size_t i = 1; i < static_cast<size_t>(Product::count_); ++i)
        if (id == k_names[i]) return static_cast<Product>(i);
    // An identity that matches no name exactly is reported as none, not as an error.
    return Product::none;
}

}  // namespace vz
