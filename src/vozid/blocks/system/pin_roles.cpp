// The role of every pin of a port, as the device reports it.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {
namespace {

// pin_mode_dict: codes 10 to 15 have no name.
constexpr const char* k_pin_roles[] = {"Disabled", "Idle", "DI", "DO", "UART", "I2C", "SPI", "CAN", "PWM", "ADC"};

}  // namespace

Op get_pin_mode_in_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    check_type(c, port, &PyLong_Type);
    py::list data_out = bytes_list({port});
    py::object reply = co_await echo(c, global(c, nm::GET_PIN_MODE_OF_SLOT), data_out);
    reply_byte(reply, 0);  // the echoed port: read, not compared
    long n = reply_byte(reply, 1);
    py::list codes;
    for (long k = 0; k < (n + 1) / 2; ++k) {
        long b = reply_byte(reply, 2 + k);
        codes.append(b & 0x0F);
        codes.append((b >> 4) & 0x0F);
    }
    store(c.self(), "num_of_pins", py::int_(n));
    store(c.self(), "pin_mode_list", codes);
    py::list names;
    for (py::handle code : codes) {
        long v = code.cast<long>();
        if (v >= static_cast<long>(std::size(k_pin_roles))) {
            PyErr_SetObject(PyExc_KeyError, code.ptr());
            throw py::error_already_set();
        }
        names.append(k_pin_roles[v]);
    }
    co_return names;
}

}  // namespace vz::sys
