// What every block's operations share on the wire: reply readers with one short-reply error, the
// status mapping, request fields, Python comparisons, and the product a device object stands for.
#pragma once
#include <cstdint>

#include "comm/link.h"
#include "foundation/raise.h"
#include "module/names.h"

namespace vz {

// ---- replies: every reader raises the one short-reply error when the reply ends before its field.
// The reply's length; a reply of fewer than `need` bytes raises the short-reply error.
Py_ssize_t reply_length(py::handle reply, Py_ssize_t need = 0);
long reply_byte(py::handle reply, Py_ssize_t i);
unsigned long reply_u16(py::handle reply, Py_ssize_t i);   // big-endian
long reply_i16(py::handle reply, Py_ssize_t i);
unsigned long reply_u32(py::handle reply, Py_ssize_t i);
long reply_i32(py::handle reply, Py_ssize_t i);
double reply_f32(py::handle reply, Py_ssize_t i);          // IEEE 754 single precision
// reply[lo:hi] (shorter when the reply is).
py::object reply_slice(py::handle reply, Py_ssize_t lo, Py_ssize_t hi);

// ---- statuses
// 0, or the code of the firmware error that `status` maps to; only that error is caught.
py::object status_code(long status);
// The same for the status byte at `i` of a reply.
py::object reply_status(py::handle reply, Py_ssize_t i = 0);

// ---- requests: fields appended to a payload list, high byte first. A value that is not an integer is
// refused with the library's type error, one outside the field with its range error, before sending.
void put_u8(py::list& out, py::handle value);
void put_u16(py::list& out, py::handle value);
void put_u32(py::list& out, py::handle value);
void put_i32(py::list& out, py::handle value);
void put_f32(py::list& out, double value);
// An integer argument as a C long; the library's type error when it is not an integer.
long int_arg(py::handle value);

// ---- Python comparisons with the host's rules (a failing comparison raises)
bool py_compare(py::handle a, py::handle b, int op);
bool py_equal(py::handle a, py::handle b);
bool is_negative(py::handle v);

// {"timeout": timeout} in the blocking form, {} otherwise.
py::dict timeout_kw(const Call& c);

// ---- the product a device object stands for (its identity along the method resolution order), as
// one value per call; a block keeps its own small table of what differs per product.
enum class Product : unsigned char {
    none,  // no product of the family: the general path
    TalloB, TalloC, TalloE, TalloF, TalloG, TalloH, TalloJ,
    Tizo, Servan_QK, Kestrax, CorraK, CorraM, CorraN, CorraP, CorraR, CorraZ,
    SkyvaX, SkyvaY,
    count_
};
Product product_of(Self self);
inline Product product_of(const Call& c) { return product_of(c.self()); }
// Whether `p` is one of `set`.
inline bool product_in(Product p, std::initializer_list<Product> set) {
    for (Product q : set)
        if (p == q) return true;
    return false;
}

}  // namespace vz
