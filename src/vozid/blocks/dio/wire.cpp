// Errors by name, status mapping, 16-bit fields, reply decoding and pin-state lists of the DIO block.
#include "blocks/dio/wire.h"

#include "comm/link.h"

namespace vz::dio {

py::object status_code(long status) { return py::int_(firmware_status(py::int_(status))); }

void put_u16(py::list& out, py::handle value) {
    PyObject* idx = PyNumber_Index(value.ptr());
    if (!idx) {
        PyErr_Clear();
        raise_error("InputTypeNotCorrectError");
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow || v < 0 || v > 0xFFFF) raise_error("InputDataNotInRangeError");
    out.append(py::int_((v >> 8) & 0xFF));
    out.append(py::int_(v & 0xFF));
}

long reply_byte(py::handle reply, Py_ssize_t i) {
    Py_ssize_t n = PySequence_Size(reply.ptr());
    if (n < 0) throw py::error_already_set();
    if (i >= n) {
        PyErr_Format(PyExc_IndexError, "reply too short: byte %zd asked of %zd", i, n);
        throw py::error_already_set();
    }
    py::object b = py::reinterpret_steal<py::object>(PySequence_GetItem(reply.ptr(), i));
    if (!b) throw py::error_already_set();
    long v = PyLong_AsLong(b.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

unsigned long reply_u16(py::handle reply, Py_ssize_t i) {
    unsigned long lo = static_cast<unsigned long>(reply_byte(reply, i + 1)) & 0xFF;  // checks the length first
    unsigned long hi = static_cast<unsigned long>(reply_byte(reply, i)) & 0xFF;
    return (hi << 8) | lo;
}

py::list bit_list(unsigned long value, py::handle width) {
    long w = py::cast<long>(width);
    py::list out;
    for (long k = 0; k < w; ++k) out.append(py::int_(k < 64 ? (value >> k) & 1UL : 0UL));
    return out;
}

py::list port_bits(const Call& c, unsigned long value) {
    return bit_list(value, c.self().attr("dio_num_pins_per_port"));
}

py::dict timeout_kw(const Call& c) {
    py::dict kw;
    if (!c.isAsync()) kw["timeout"] = timeout_arg(c);
    return kw;
}

bool py_compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool py_equal(py::handle a, py::handle b) { return py_compare(a, b, Py_EQ); }

bool is_negative(py::handle v) { return py_compare(v, py::int_(0), Py_LT); }

}  // namespace vz::dio
