// What the three serial buses share: the names that tell one bus from another, the operation rows of
// each bus, and the bodies that serve rows of all three.
#pragma once
#include "blocks/serial/names.h"
#include "module/block.h"

namespace vz::serial {

// One bus: its pin map attribute and the methods and error that belong to it.
struct Bus {
    const char* map;          // "I2C_dict", "SPI_dict", "uart_dict"
    const Name& port_check;   // the checks class's port check
    const Name& map_port;     // the digital ports of a bus port
    const Name& pin_check;    // the pin-role check of the module classes
    const Name& port_error;
};
extern const Bus k_i2c;
extern const Bus k_spi;
extern const Bus k_uart;

// How a request carries its value after the port byte.
enum class Enc : unsigned char {
    none,   // the port alone
    byte,   // the value itself, one byte
    u16,    // two bytes, high byte first
    u32,    // four bytes, high byte first
    clock,  // an I2C clock mode, sent as its frequency in four bytes
};

// A request of one port that returns the status of its reply.
struct Request {
    const Name& cmd;
    const Bus* bus;            // its port check runs first; none for the unchecked clock steps of SPI
    const char* value;         // the value's parameter, or nullptr
    const Name* value_check;   // the check of the value, or nullptr
    Enc enc;
    int status_at;             // the status byte's place in the reply
    bool roles_first;          // opening: the pins' roles are asked before the request
};
Op request(Call& c);

// A transfer: port, optional target address, then a data list (sent with its count) or a byte count.
struct Transfer {
    const Name& cmd;
    const Bus& bus;
    const char* address;       // the address parameter, or nullptr
    bool data_is_list;         // `write_data` (a list) or `bytes_to_read` (an int)
    int status_at;             // the status byte's place, or -1 when the reply's data are the result
    int data_from;             // where the data of the reply begin
};
Op transfer(Call& c);

// The pin-role check of a bus port (row data: the Bus).
Op check_pin_state(Call& c);
// The roles an open accepts, and the pin-role check as an open runs it; `timeout` is handed on in the
// blocking form when given, else the check's own default applies.
py::list open_roles();

// The argument as its parameter names it.
inline py::object arg(const Call& c, const char* name) { return py::reinterpret_borrow<py::object>(c.arg(name)); }
// The library's type error unless `v` is an int (a bool counts) / a list.
void require_int(py::handle v);
void require_list(py::handle v);

// The rows of each class, in definition order.
extern const Row k_i2c_checks[6];
extern const Row k_spi_checks[8];
extern const Row k_uart_checks[11];
extern const Row k_i2c_init[1];
extern const Row k_spi_init[1];
extern const Row k_uart_init[1];        // UARTModule: stores the map
extern const Row k_uart_init_async[1];  // UARTModule_async: stores the map, then builds the reception
extern const Row k_i2c_ops[8];
extern const Row k_spi_ops[13];
extern const Row k_uart_ops[12];

}  // namespace vz::serial
