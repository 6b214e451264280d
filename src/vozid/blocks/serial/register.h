// The class statements of the I2C, SPI and UART blocks.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
void bind_serial_classes(pybind11::dict ns);
}
