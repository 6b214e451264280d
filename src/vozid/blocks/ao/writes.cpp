// On-demand output: one channel or all eight written at once, and the eight voltages read back.
#include "blocks/ao/names.h"
#include "blocks/ao/ops.h"
#include "blocks/arg_checks.h"
#include "blocks/wire.h"

namespace vz::ao {
namespace {

constexpr int k_channels = 8;

// On the slot product a port is its slot number, counted from 1.
py::object port_of(const Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    if (product_of(c) == Product::Tizo && PyLong_Check(port.ptr())) return global(c, nm::changeToTizoPort)(port);
    return port;
}

// A voltage within the product's limits, both included; never clipped.
void check_voltage(const Call& c, py::handle v) {
    py::object lo = c.self().attr("ao_volt_min"), hi = c.self().attr("ao_volt_max");
    if (!py_compare(lo, v, Py_LE) || !py_compare(v, hi, Py_LE)) raise_error(nm::InputDataNotInRangeError);
}

}  // namespace

Op write_one_channel(Call& c) {
    py::object port = port_of(c);
    py::handle channel = c.arg("channel"), value = c.arg("value");
    c.self().attr(nm::_checkAOPort)(port);
    c.self().attr(nm::_checkAOChannel)(channel);
    require_number(value);
    check_voltage(c, value);
    py::list out;
    put_u8(out, port);
    put_u8(out, channel);
    put_f32(out, number_of(value));
    py::object reply = co_await echo(c, global(c, nm::WRITE_AO_BY_CHANNEL), out);
    co_return reply_status(reply, 1);
}

// Items beyond the eighth are range-tested though not sent; missing ones are sent as 0 V.
Op write_all_channels(Call& c) {
    py::object port = port_of(c);
    py::handle values = c.arg("value_list");
    c.self().attr(nm::_checkAOPort)(port);
    require_list(values);
    for (py::handle v : values) check_voltage(c, v);
    py::list out;
    put_u8(out, port);
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < k_channels; ++i)
        put_f32(out, i < n ? number_of(PyList_GET_ITEM(values.ptr(), i)) : 0.0);
    py::object reply = co_await echo(c, global(c, nm::WRITE_AO_SYNCHRONIZED), out);
    co_return reply_status(reply, 1);
}

Op get_values(Call& c) {
    if (product_of(c) == Product::Tizo) co_return py::none();
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkAOPort)(port);
    py::list out;
    put_u8(out, port);
    py::object reply = co_await echo(c, global(c, nm::GET_AO_VALUES), out);
    reply_length(reply, 2 + 4 * k_channels);  // the status byte is not looked at
    py::list volts;
    for (int i = 0; i < k_channels; ++i) volts.append(py::float_(reply_f32(reply, 2 + 4 * i)));
    co_return volts;
}

}  // namespace vz::ao
