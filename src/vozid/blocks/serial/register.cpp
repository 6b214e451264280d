// The class statements of the I2C, SPI and UART blocks: checks classes, then the async and the blocking
// classes, each group in bus order.
#include "blocks/serial/register.h"

#include "blocks/serial/bus.h"

namespace vz {

void bind_serial_classes(py::dict ns) {
    using namespace serial;
    register_classes(ns, {
        {"I2CBased", {}, nullptr, Form::Plain, {k_i2c_checks}},
        {"SPIBased", {}, nullptr, Form::Plain, {k_spi_checks}},
        {"UARTBased", {}, nullptr, Form::Plain, {k_uart_checks}},
        {"I2CModule_async", {"Packet_async", "I2CBased"}, nullptr, Form::Async, {k_i2c_init, k_i2c_ops}},
        {"SPIModule_async", {"Packet_async", "SPIBased"}, nullptr, Form::Async, {k_spi_init, k_spi_ops}},
        {"UARTModule_async", {"Packet_async", "UARTBased"}, nullptr, Form::Async, {k_uart_init_async, k_uart_ops}},
        {"I2CModule", {"Packet", "I2CBased"}, nullptr, Form::Blocking, {k_i2c_init, k_i2c_ops}},
        {"SPIModule", {"Packet", "SPIBased"}, nullptr, Form::Blocking, {k_spi_init, k_spi_ops}},
        {"UARTModule", {"Packet", "UARTBased"}, nullptr, Form::Blocking, {k_uart_init, k_uart_ops}},
    });
}

}  // namespace vz
