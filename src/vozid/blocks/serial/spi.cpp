// The SPI operations: port control, transfers, the port settings and the SPI mode's two steps.
#include "blocks/serial/bus.h"
#include "blocks/wire.h"

namespace vz::serial {
namespace {

const Request k_spi_open{nm::OPEN_SPI, &k_spi, nullptr, nullptr, Enc::none, 1, true};
const Request k_spi_close{nm::CLOSE_SPI, &k_spi, nullptr, nullptr, Enc::none, 1, false};
const Request k_spi_reset{nm::RESET_SPI, &k_spi, nullptr, nullptr, Enc::none, 1, false};
const Request k_data_size{nm::SET_SPI_DATA_SIZE, &k_spi, "mode", &nm::_checkSPIDataSize, Enc::byte, 1, false};
const Request k_first_bit{nm::SET_SPI_FIRST_BIT, &k_spi, "mode", &nm::_checkSPIFirstBit, Enc::byte, 1, false};
const Request k_prescaler{nm::SET_SPI_PRESCALER, &k_spi, "prescaler", &nm::_checkSPIPrescaler, Enc::u16, 1, false};
// The clock steps send what they are handed, port included.
const Request k_cpol{nm::SET_SPI_CPOL, nullptr, "polarity", nullptr, Enc::byte, 1, false};
const Request k_cpha{nm::SET_SPI_CPHA, nullptr, "phase", nullptr, Enc::byte, 1, false};
const Transfer k_spi_read{nm::READ_SPI, k_spi, nullptr, false, -1, 2};
const Transfer k_spi_write{nm::WRITE_SPI, k_spi, nullptr, true, 2, 0};
const Transfer k_read_and_write{nm::READ_AND_WRITE_SPI, k_spi, nullptr, true, -1, 2};

// Mode 2 x CPOL + CPHA, set as polarity, then phase (each step even after the other failed). The
// result is the first failing step's code: an OR of two codes would name no error at all.
Op set_mode(Call& c) {
    py::object port = arg(c, "port");
    py::object mode = arg(c, "mode");
    c.self().attr(nm::_checkSPIPort)(port);
    c.self().attr(nm::_checkSPIMode)(mode);
    bool cpol = py_equal(mode, py::int_(2)) || !(py_equal(mode, py::int_(0)) || py_equal(mode, py::int_(1)));
    bool cpha = !(py_equal(mode, py::int_(0)) || py_equal(mode, py::int_(2)));
    py::object first = co_await c.call(nm::_SPI_setCPOL, py::make_tuple(port, int(cpol)));
    py::object second = co_await c.call(nm::_SPI_setCPHA, py::make_tuple(port, int(cpha)));
    co_return py_equal(first, py::int_(0)) ? second : first;
}

}  // namespace

const Row k_spi_ops[13] = {
    {"SPI_close", "port", request, &k_spi_close},
    {"SPI_open", "port", request, &k_spi_open},
    {"SPI_setDataSize", "port, mode", request, &k_data_size},
    {"SPI_setFirstBit", "port, mode", request, &k_first_bit},
    {"SPI_setMode", "port, mode", set_mode},
    {"SPI_setPrescaler", "port, prescaler", request, &k_prescaler},
    {"SPI_read", "port, bytes_to_read", transfer, &k_spi_read},
    {"SPI_readAndWrite", "port, write_data", transfer, &k_read_and_write},
    {"SPI_reset", "port", request, &k_spi_reset},
    {"SPI_write", "port, write_data", transfer, &k_spi_write},
    {"_SPI_setCPHA", "port, phase", request, &k_cpha},
    {"_SPI_setCPOL", "port, polarity", request, &k_cpol},
    {"_checkSPIPinState", "port, allow_state", check_pin_state, &k_spi},
};

}  // namespace vz::serial
