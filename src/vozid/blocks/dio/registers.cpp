// The register commands of a digital port: one table row per command, run by one generic operation.
#include "blocks/dio/names.h"
#include "blocks/dio/ops.h"
#include "blocks/dio/wire.h"
#include "comm/link.h"

namespace vz::dio {
namespace {

struct RegCmd {
    const Name& cmd;        // module global holding the command code
    int fields;             // 16-bit fields after the port, taken from the arguments after `port`
    int filler;             // filler bytes after the fields
    int filler_value;
    int values;             // 0: the reply carries a status at byte 1; else the 16-bit fields it carries
};

const RegCmd k_get_current{nm::GET_DIO_CURRENT, 1, 6, 0x01, 3};
const RegCmd k_get_state{nm::GET_DIO_STATE, 1, 0, 0, 1};
const RegCmd k_read_and_get{nm::READ_AND_GET_DI, 1, 0, 0, 1};
const RegCmd k_read_di{nm::READ_DI, 0, 1, 0x00, 0};
const RegCmd k_set_and_write{nm::SET_AND_WRITE_DO, 2, 0, 0, 1};
const RegCmd k_set_current{nm::SET_DIO_CURRENT, 4, 0, 0, 0};
const RegCmd k_set_state{nm::SET_DIO_STATE, 2, 0, 0, 0};
const RegCmd k_toggle_and_write{nm::TOGGLE_AND_WRITE_DO, 1, 0, 0, 1};
const RegCmd k_toggle_dir{nm::TOGGLE_DIO_DIR, 2, 0, 0, 0};
const RegCmd k_write_do{nm::WRITE_DO, 0, 1, 0x00, 0};

py::list request_of(const Call& c, const RegCmd& r) {
    py::list out;
    out.append(c.arg("port"));
    for (int k = 0; k < r.fields; ++k) put_u16(out, c[2 + k]);
    for (int k = 0; k < r.filler; ++k) out.append(py::int_(r.filler_value));
    return out;
}

// Status commands give 0 or the firmware error's code; value commands never read a status.
py::object decode(const Call& c, const RegCmd& r, py::handle reply) {
    if (r.values == 0) return status_code(reply_byte(reply, 1));
    if (r.values == 1) return port_bits(c, reply_u16(reply, 1));
    return py::make_tuple(port_bits(c, reply_u16(reply, 1)), port_bits(c, reply_u16(reply, 3)),
                          port_bits(c, reply_u16(reply, 5)));
}

// One body for every register command: the row's data says what it sends and how its reply reads.
Op register_op(Call& c) {
    const RegCmd& r = c.row<RegCmd>();
    py::list out = request_of(c, r);
    py::object reply = co_await echo(c, global(c, r.cmd), out);
    co_return decode(c, r, reply);
}

// Releasing pins: disabled, input, low, for the pins of the mask or the whole port.
Op close_in_pins(Call& c) {
    co_return co_await c.call(nm::_setDIOCurrent, py::make_tuple(c.arg("port"), c[2], 0, 0, 0));
}

Op close_in_port(Call& c) {
    co_return co_await c.call(nm::_setDIOCurrent, py::make_tuple(c.arg("port"), 0xFFFF, 0, 0, 0));
}

}  // namespace

const OpRow k_dio_registers[12] = {
    {"_closeDIOInPins", "port, pin", close_in_pins},
    {"_closeDIOInPort", "port", close_in_port},
    {"_getDIOCurrent", "port, mask", register_op, &k_get_current},
    {"_getDIOState", "port, mask", register_op, &k_get_state},
    {"_readAndGetDI", "port, mask", register_op, &k_read_and_get},
    {"_readDI", "port", register_op, &k_read_di},
    {"_setAndWriteDO", "port, mask, state", register_op, &k_set_and_write},
    {"_setDIOCurrent", "port, mask, enabled, direction, state", register_op, &k_set_current},
    {"_setDIOState", "port, mask, state", register_op, &k_set_state},
    {"_toggleAndWriteDO", "port, mask", register_op, &k_toggle_and_write},
    {"_toggleDIODirection", "port, mask, state", register_op, &k_toggle_dir},
    {"_writeDO", "port", register_op, &k_write_do},
};

}  // namespace vz::dio
