// Start-up states of a port kept in the device's EEPROM, and the role of a whole port.
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"
#include "comm/link.h"

namespace vz::dio {
namespace {

Op load_startup(Call& c) {
    py::list out;
    out.append(c[1]);
    for (int k = 0; k < 6; ++k) out.append(py::int_(1));
    py::object reply = co_await echo(c, global(c, "LOAD_DIO_STARTUP"), out, timeout_arg(c));
    co_return py::make_tuple(port_bits(c, reply_u16(reply, 1)), port_bits(c, reply_u16(reply, 3)),
                             port_bits(c, reply_u16(reply, 5)));
}

Op save_startup(Call& c) {
    py::list out;
    out.append(c[1]);
    for (size_t k = 2; k <= 4; ++k) put_u16(out, c[k]);
    py::object reply = co_await echo(c, global(c, "SAVE_DIO_STARTUP"), out, timeout_arg(c));
    co_return status_code(reply_byte(reply, 1));
}

// The three role commands differ only in the port check and the command that names the role.
struct PortRole {
    const char* check;
    const char* cmd;
};
constexpr PortRole k_idle{"_checkDOPort", "SET_SLOT_IDLE"};
constexpr PortRole k_in{"_checkDIPort", "SET_SLOT_DI"};
constexpr PortRole k_out{"_checkDOPort", "SET_SLOT_DO"};

template <const PortRole& R>
Op set_port_role(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c[1]);
    c.self().attr(R.check)(port);
    py::list out;
    out.append(port);
    out.append(py::int_(0));
    py::object reply = co_await echo(c, global(c, R.cmd), out, timeout_arg(c));
    co_return status_code(reply_byte(reply, 1));
}

}  // namespace

const OpRow k_dio_port_ops[5] = {
    {"DIO_loadStartup", "port", load_startup},
    {"DIO_saveStartup", "port, enabled, direction, state", save_startup},
    {"DIO_setPortIdle", "port", set_port_role<k_idle>},
    {"DIO_setPortDI", "port", set_port_role<k_in>},
    {"DIO_setPortDO", "port", set_port_role<k_out>},
};

}  // namespace vz::dio
