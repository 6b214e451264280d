// The relay counters of the relay product, and its open and close that only name the product.
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"
#include "comm/link.h"

namespace vz::dio {
namespace {

Op relay_open_close(Call& c) { co_return py::int_(product_identity(c.self()) == "CorraP" ? 0 : -1); }

Op relay_read(Call& c) {
    py::object index = py::reinterpret_borrow<py::object>(c[1]);
    c.self().attr("_checkRelayindex")(index);
    long idx = py::cast<long>(index);
    py::list out;
    out.append(py::int_(0));
    out.append(py::int_(idx == -1 ? 0xFF : idx));
    py::object reply = co_await echo(c, global(c, "RELAY_READ"), out, timeout_arg(c));
    // The counters follow two bytes that carry nothing read; the reply's length says how many came.
    Py_ssize_t n = PySequence_Size(reply.ptr());
    if (n < 0) throw py::error_already_set();
    py::list counters;
    for (Py_ssize_t at = 2; at + 4 <= n; at += 4) {
        unsigned long v = 0;
        for (Py_ssize_t k = 0; k < 4; ++k) v = (v << 8) | (static_cast<unsigned long>(reply_byte(reply, at + k)) & 0xFF);
        counters.append(py::int_(v));
    }
    co_return counters;
}

}  // namespace

const OpRow k_relay_ops[3] = {
    {"Relay_open", "", relay_open_close},
    {"Relay_read", "index=-1", relay_read},
    {"Relay_close", "", relay_open_close},
};

}  // namespace vz::dio
