// Start-up states of a port kept in the device's EEPROM, and the role of a whole port.
#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"
#include "comm/link.h"

namespace vz::dio {
namespace {

Op load_startup(Call& c) {
    py::list out;
    out.append(c.arg("port"));
    for (int k = 0; k < 6; ++k) out.append(py::int_(1));
    py::object reply = co_await echo(c, global(c, nm::LOAD_DIO_STARTUP), out);
    co_return py::make_tuple(port_bits(c, reply_u16(reply, 1)), port_bits(c, reply_u16(reply, 3)),
                             port_bits(c, reply_u16(reply, 5)));
}

Op save_startup(Call& c) {
    py::list out;
    out.append(c.arg("port"));
    for (size_t k = 2; k <= 4; ++k) put_u16(out, c[k]);
    py::object reply = co_await echo(c, global(c, nm::SAVE_DIO_STARTUP), out);
    co_return status_code(reply_byte(reply, 1));
}

// The three role commands differ only in the port check and the command that names the role.
struct PortRole {
    const Name& check;
    const Name& cmd;
};
const PortRole k_idle{nm::_checkDOPort, nm::SET_SLOT_IDLE};
const PortRole k_in{nm::_checkDIPort, nm::SET_SLOT_DI};
const PortRole k_out{nm::_checkDOPort, nm::SET_SLOT_DO};

Op set_port_role(Call& c) {
    const PortRole& R = c.row<PortRole>();
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(R.check)(port);
    py::list out;
    out.append(port);
    out.append(py::int_(0));
    py::object reply = co_await echo(c, global(c, R.cmd), out);
    co_return status_code(reply_byte(reply, 1));
}

}  // namespace

const OpRow k_dio_port_ops[5] = {
    {"DIO_loadStartup", "port", load_startup},
    {"DIO_saveStartup", "port, enabled, direction, state", save_startup},
    {"DIO_setPortIdle", "port", set_port_role, &k_idle},
    {"DIO_setPortDI", "port", set_port_role, &k_in},
    {"DIO_setPortDO", "port", set_port_role, &k_out},
};

}  // namespace vz::dio
