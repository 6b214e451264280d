// The relay counters of the relay product, and its open and close that only name the product.
#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"
#include "comm/link.h"

namespace vz::dio {
namespace {

Op relay_open_close(Call& c) { co_return py::int_(product_of(c) == Product::CorraP ? 0 : -1); }

Op relay_read(Call& c) {
    py::object index = py::reinterpret_borrow<py::object>(c.arg("index"));
    c.self().attr(nm::_checkRelayindex)(index);
    long idx = py::cast<long>(index);
    py::list out;
    out.append(py::int_(0));
    out.append(py::int_(idx == -1 ? 0xFF : idx));
    py::object reply = co_await echo(c, global(c, nm::RELAY_READ), out);
    // The counters follow two bytes that carry nothing read; the reply's length says how many came.
    Py_ssize_t n = reply_length(reply);
    py::list counters;
    for (Py_ssize_t at = 2; at + 4 <= n; at += 4) counters.append(py::int_(reply_u32(reply, at)));
    co_return counters;
}

}  // namespace

const OpRow k_relay_ops[3] = {
    {"Relay_open", "", relay_open_close},
    {"Relay_read", "index=-1", relay_read},
    {"Relay_close", "", relay_open_close},
};

}  // namespace vz::dio
