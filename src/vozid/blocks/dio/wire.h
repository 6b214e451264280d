// What every digital I/O and relay operation shares: errors by name, status mapping, 16-bit fields,
// reply decoding and pin-state lists.
#pragma once
#include "foundation/raise.h"
#include "module/op.h"

namespace vz::dio {

// 0, or the code of the firmware error that the status byte maps to; only that error is caught.
py::object status_code(long status);

// Append a 16-bit field as two bytes, high byte first. A value that is not an integer, or one outside
// 0..0xFFFF, is refused before anything is sent.
void put_u16(py::list& out, py::handle value);

// Reply payload access; a reply too short for the byte asked for raises IndexError.
long reply_byte(py::handle reply, Py_ssize_t i);
unsigned long reply_u16(py::handle reply, Py_ssize_t i);

// The pin-state list of a 16-bit field: `width` entries 0 or 1, pin 0 first.
py::list bit_list(unsigned long value, py::handle width);
// The same with the width the object carries now.
py::list port_bits(const Call& c, unsigned long value);

// Keyword arguments that hand the blocking form's `timeout` on; empty in the async form.
py::dict timeout_kw(const Call& c);

// Python truth of `a == b`, of `a <op> b`, of `v < 0`.
bool py_equal(py::handle a, py::handle b);
bool py_compare(py::handle a, py::handle b, int op);
bool is_negative(py::handle v);

}  // namespace vz::dio
