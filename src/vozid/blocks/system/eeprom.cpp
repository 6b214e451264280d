// Raw EEPROM access for service use: page and device reads, page and byte writes.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {
namespace {

// Turns the reply into a list with one integer per byte, in order. The length is read once, and an
// empty reply gives an empty list.
py::list all_bytes(py::handle reply) {
    py::list out;
    for (Py_ssize_t i = 0, n = reply_length(reply); i < n; ++i) out.append(reply_byte(reply, i));
    return out;
}

}  // namespace

Op get_eeprom_page(Call& c) {
    // The argument is held as a borrowed handle; bytes_list wants owning objects, so a reference
    // is taken here.
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c.arg("page_number"))});
    py::object reply = co_await echo(c, global(c, nm::GET_EEPROM_PAGE), data_out);
    co_return all_bytes(reply);
}

// Works as the page read does, but sends the device number under its own command code.
Op get_eeprom_device(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c.arg("device_number"))});
    py::object reply = co_await echo(c, global(c, nm::GET_EEPROM_DEVICE), data_out);
    co_return all_bytes(reply);
}

Op set_eeprom_page(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c.arg("page_number"))});
    // The values follow the page number with no count between them: page 3 with [10, 20] sends 3,
    // 10, 20. Something that cannot be iterated raises here, before sending.
    for (py::handle v : py::iter(c.arg("int_list"))) data_out.append(v);
    py::object reply = co_await echo(c, global(c, nm::SET_EEPROM_PAGE), data_out);
    co_return status_of_reply(reply);
}

// The payload order is page, byte index, value.
Op set_eeprom_byte(Call& c) {
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c.arg("page_number")), py::reinterpret_borrow<py::object>(c.arg("byte_index")),
                                    py::reinterpret_borrow<py::object>(c.arg("value"))});
    py::object reply = co_await echo(c, global(c, nm::SET_EEPROM_BYTE), data_out);
    co_return status_of_reply(reply);
}

}  // namespace vz::sys
