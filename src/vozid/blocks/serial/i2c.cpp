// The I2C operations: port control, transfers to and from a target, and the port settings.
#include "blocks/serial/bus.h"

namespace vz::serial {
namespace {

const Request k_i2c_open{nm::OPEN_I2C, &k_i2c, nullptr, nullptr, Enc::none, 1, true};
const Request k_i2c_close{nm::CLOSE_I2C, &k_i2c, nullptr, nullptr, Enc::none, 1, false};
const Request k_i2c_reset{nm::RESET_I2C, &k_i2c, nullptr, nullptr, Enc::none, 1, false};
const Request k_address_size{nm::SET_I2C_ADDR_SIZE, &k_i2c, "mode", &nm::_checkI2CAddressSize, Enc::byte, 1, false};
const Request k_clock_rate{nm::SET_I2C_FREQUENCY, &k_i2c, "mode", &nm::_checkI2CClockRate, Enc::clock, 1, false};
// A read returns the reply's bytes from index 3 on and looks at no status; a write's status is byte 3.
const Transfer k_i2c_read{nm::READ_I2C, k_i2c, "read_address", false, -1, 3};
const Transfer k_i2c_write{nm::WRITE_I2C, k_i2c, "write_address", true, 3, 0};

}  // namespace

const Row k_i2c_ops[8] = {
    {"I2C_close", "port", request, &k_i2c_close},
    {"I2C_open", "port", request, &k_i2c_open},
    {"I2C_read", "port, read_address, bytes_to_read", transfer, &k_i2c_read},
    {"I2C_reset", "port", request, &k_i2c_reset},
    {"I2C_setAddressSize", "port, mode", request, &k_address_size},
    {"I2C_setClockRate", "port, mode", request, &k_clock_rate},
    {"I2C_write", "port, write_address, write_data", transfer, &k_i2c_write},
    {"_checkI2CPinState", "port, allow_state", check_pin_state, &k_i2c},
};

}  // namespace vz::serial
