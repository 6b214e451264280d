// Raw EEPROM access for service use: page and device reads, page and byte writes.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {
namespace {

py::list all_bytes(py::handle reply) {
    py::list out;
    for (Py_ssize_t i = 0, n = length(reply); i < n; ++i) out.append(byte_at(reply, i));
    return out;
}

}  // namespace

Op get_eeprom_page(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c[1])});
    py::object reply = co_await echo(c, global(c, "GET_EEPROM_PAGE"), data_out, timeout_arg(c));
    co_return all_bytes(reply);
}

Op get_eeprom_device(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c[1])});
    py::object reply = co_await echo(c, global(c, "GET_EEPROM_DEVICE"), data_out, timeout_arg(c));
    co_return all_bytes(reply);
}

Op set_eeprom_page(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c[1])});
    for (py::handle v : py::iter(c[2])) data_out.append(v);
    py::object reply = co_await echo(c, global(c, "SET_EEPROM_PAGE"), data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

Op set_eeprom_byte(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c[1]), py::reinterpret_borrow<py::object>(c[2]),
                                    py::reinterpret_borrow<py::object>(c[3])});
    py::object reply = co_await echo(c, global(c, "SET_EEPROM_BYTE"), data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

}  // namespace vz::sys
