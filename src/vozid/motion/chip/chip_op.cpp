// The body every chip operation runs: request from its row, one exchange under MOTION, result by its row.
#include <cmath>
#include <string>

#include <pybind11/pybind11.h>

#include "blocks/wire.h"
#include "foundation/conversions.h"
#include "motion/chip/chip_op.h"

namespace vz::chip {
namespace {

const Name k_motion{"MOTION"};
const Name k_check_axis{"_checkMotionAxis", Name::method};

py::int_ small(long v) { return py::int_(v); }

// 2 to the power `axis` in double precision, truncated: the host's errors for what is no real number,
// an overflowing power, NaN and infinity.
py::object axis_power(py::handle axis) {
    double d = PyFloat_AsDouble(axis.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(d)) conv::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    double r = std::pow(2.0, d);
    if (std::isinf(r)) {
        if (std::isinf(d)) conv::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        conv::raise(PyExc_OverflowError, "math range error");
    }
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(std::trunc(r)));
}

// The low `n` bytes of a value, high byte first, as the module's conversions make them: a fraction is
// cut toward zero and a value beyond the field wraps into it.
void put(py::list& out, py::handle value, int n, bool is_signed) {
    static const char* const k_types[2][2] = {{"uint16", "int16"}, {"uint32", "int32"}};
    uint64_t bits = conv::integer_bits(value, k_types[n == 4][is_signed]);
    for (int i = n - 1; i >= 0; --i) out.append(small(long(bits >> (8 * i) & 0xFF)));
}

void put_zeros(py::list& out, int n) {
    for (int i = 0; i < n; ++i) out.append(small(0));
}

// [port, chip code, axis byte, d0..d3]: the slot conversion, then the axis byte, then the values, so a
// bad axis is reported before a bad value; nothing is sent until the whole request stands.
py::list request(Call& c, const ChipOp& r) {
    py::object port = py::reinterpret_borrow<py::object>(c[1]);
    if (r.slot_port && product_of(c) == Product::Tizo)
        port = py::reinterpret_steal<py::object>(PyNumber_Subtract(port.ptr(), small(1).ptr()));
    if (!port) throw py::error_already_set();
    size_t v = 2;  // first value parameter
    py::object axis = small(0);
    switch (r.axis) {
        case AxisByte::None:
            break;
        case AxisByte::Power:
            axis = axis_power(c[v++]);
            break;
        case AxisByte::Checked:
            c.self().attr(k_check_axis)(c[v], false);
            [[fallthrough]];
        case AxisByte::Mask:
            axis = py::reinterpret_borrow<py::object>(c[v++]);
            break;
    }
    py::list out;
    out.append(port);
    out.append(global(c, r.code));
    out.append(axis);
    switch (r.data) {
        case Data::Zero: put_zeros(out, 4); break;
        case Data::U32: put(out, c[v], 4, false); break;
        case Data::I32: put(out, c[v], 4, true); break;
        case Data::U16: put_zeros(out, 2); put(out, c[v], 2, false); break;
        case Data::I16: put_zeros(out, 2); put(out, c[v], 2, true); break;
        case Data::TwoU16: put(out, c[v], 2, false); put(out, c[v + 1], 2, false); break;
        case Data::MaskValue: put_zeros(out, 2); out.append(c[v]); out.append(c[v + 1]); break;
        case Data::Pio1: put_zeros(out, 2); out.append(small(0x55)); out.append(small(0x05)); break;
        case Data::Last: put_zeros(out, 3); out.append(c[v]); break;
    }
    return out;
}

// The reply from byte `from` to its end as a big-endian number. A reply too short for it is the one
// short-reply error; the tail must still be exactly `n` bytes, as the module's decoders require, so a
// longer reply fails with their error.
uint64_t tail(py::handle reply, Py_ssize_t from, Py_ssize_t n) {
    if (reply_length(reply, from + n) - from != n) {
        py::object err = py::module_::import("struct").attr("error");
        conv::raise(err.ptr(), ("unpack requires a buffer of " + std::to_string(n) + " bytes").c_str());
    }
    uint64_t v = 0;
    for (Py_ssize_t i = from; i < from + n; ++i) v = v << 8 | uint8_t(reply_byte(reply, i));
    return v;
}

py::object result(const ChipOp& r, py::handle reply) {
    switch (r.reply) {
        case Reply::Status: return reply_status(reply, 6);
        case Reply::U32: return py::int_(tail(reply, 3, 4));
        case Reply::I32: return py::int_(int32_t(uint32_t(tail(reply, 3, 4))));
        case Reply::U16: return py::int_(tail(reply, 5, 2));
    }
    return py::none();
}

}  // namespace

Op chip_op(Call& c) {
    const ChipOp& r = c.row<ChipOp>();
    py::list out = request(c, r);
    py::object reply = co_await echo(c, global(c, k_motion), out);
    co_return result(r, reply);
}

}  // namespace vz::chip
