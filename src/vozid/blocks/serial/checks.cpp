// The checks classes of the three buses: pin maps, their digital ports, and every argument check, as
// one table run by one body; and the constructors that store the maps.
#include <span>

#include "blocks/serial/bus.h"
#include "blocks/serial/reception.h"
#include "blocks/wire.h"

namespace vz::serial {

// Builds the tables behind the three checks classes: a row pairs a Python method name with a body,
// and the row's data tell a shared body which map or limits to apply. The module constructors
// store a port map under the attribute that the Bus names, so they have to run before a port check
// or a pin map query on the same object. The request and transfer bodies then call the checks
// through self before they send, and a check either raises its error or gives True.
const Bus k_i2c{"I2C_dict", nm::_checkI2CPort, nm::_I2C_getPinMapPort, nm::_checkI2CPinState,
                nm::I2CPortNotAvaliableError};
const Bus k_spi{"SPI_dict", nm::_checkSPIPort, nm::_SPI_getPinMapPort, nm::_checkSPIPinState,
                nm::SPIPortNotAvaliableError};
const Bus k_uart{"uart_dict", nm::_checkUARTPort, nm::_UART_getPinMapPort, nm::_checkUARTPinState,
                 nm::UARTPortNotAvaliableError};

// Needed ahead of a comparison because Python holds 1.0 equal to 1: without the type test a float
// would match an accepted mode or a map key.
void require_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

void require_list(py::handle v) {
    if (!PyList_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

namespace {

// What a check accepts of an int: a key of the bus's map, one of a list, or any value up to a bound.
// The length check takes a text or a list instead.
enum class Test : unsigned char { port, one_of, at_most, length };

struct Check {
    Test test;
    const Name& error;
    // Read only by the port test; the other checks leave it null.
    const Bus* bus = nullptr;
    // A view that owns nothing: the array behind it must outlive the check, as the namespace-level
    // arrays below do.
    std::span<const long> accepted = {};
    // Inclusive, and used by two tests: at_most limits the value itself, length the number of
    // characters or items.
    long bound = 0;
};

// A failed lookup gives -1 with a Python exception pending. It is rethrown here, since -1 turned
// into a bool would read as found.
bool contains(py::handle container, py::handle v) {
    int r = PySequence_Contains(container.ptr(), v.ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

// The type test comes first with the general type error, so the row's own error means a value of
// the right type outside its limits.
py::object check(Args& a) {
    const Check& k = plain_row<Check>(a);
    py::handle v = a[1];
    bool ok = false;
    if (k.test == Test::length) {
        if (!PyUnicode_Check(v.ptr()) && !PyList_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
        // Counts characters of a text or items of a list, not encoded bytes: under the UART bound
        // of 50, a length of 50 passes and 51 raises.
        Py_ssize_t n = PyObject_Length(v.ptr());
        if (n < 0) throw py::error_already_set();
        ok = n <= k.bound;
    } else {
        require_int(v);
        switch (k.test) {
            case Test::port: ok = contains(a.self().attr(k.bus->map), v); break;
            // Compared as Python ints, so a value too large for a C long is refused like any
            // other: 400000 passes the baud rate check, 400001 does not.
            case Test::at_most: ok = !py_compare(v, py::int_(k.bound), Py_GT); break;
            default:
                for (long x : k.accepted) ok = ok || py_equal(v, py::int_(x));
        }
    }
    if (!ok) raise_error(k.error);
    return py::bool_(true);
}

py::object get_pin_map(Args& a) { return a.self().attr(plain_row<Bus>(a).map); }

// The distinct digital ports of a bus port's cells, in ascending order.
py::object get_pin_map_port(Args& a) {
    py::object cells = a.self().attr(plain_row<Bus>(a).map)[a[1]];
    // The set drops repeats: cells (1, 4), (0, 6) and (1, 5) leave 0 and 1, which the sort turns
    // into [0, 1].
    py::set ports;
    for (py::handle cell : cells) ports.add(cell[py::int_(0)]);
    py::list out(ports);
    // A set promises no order, and the pin-role check asks the device in the order of this list.
    out.attr("sort")();
    return out;
}

py::object do_nothing(Args&) { return py::none(); }

py::object store_map(Args& a) {
    a.self().attr(plain_row<Bus>(a).map) = a[1];
    return py::none();
}

py::object store_map_and_receive(Args& a) {
    a.self().attr(k_uart.map) = a[1];
    // Called on the class by name, because this body is itself the object's __init__ and going
    // through self would come back here. The reception takes data_pool_strm from the object, so
    // that attribute must exist by now.
    a.global("UARTBased").attr("__init__")(a.self());
    return py::none();
}

constexpr long k_two_modes[] = {0, 1};
constexpr long k_four_modes[] = {0, 1, 2, 3};
// The largest value, 256, does not fit one byte, which is why the prescaler request sends two: 256
// goes out as 1, 0.
constexpr long k_prescalers[] = {2, 4, 8, 16, 32, 64, 128, 256};

const Check k_i2c_port{Test::port, nm::I2CPortNotAvaliableError, &k_i2c};
// An accepted mode selects a frequency in the request's table: 0 gives 100000 and 3 gives 3400000.
const Check k_i2c_clock{Test::one_of, nm::I2CClockNotSupportError, nullptr, k_four_modes};
const Check k_i2c_address{Test::one_of, nm::I2CAddressSizeNotVaildError, nullptr, k_two_modes};
const Check k_spi_port{Test::port, nm::SPIPortNotAvaliableError, &k_spi};
const Check k_spi_data_size{Test::one_of, nm::SPIDataSizeNotVaildError, nullptr, k_two_modes};
const Check k_spi_first_bit{Test::one_of, nm::SPIFirstBitNotVaildError, nullptr, k_two_modes};
const Check k_spi_mode{Test::one_of, nm::SPIModeNotVaildError, nullptr, k_four_modes};
const Check k_spi_prescaler{Test::one_of, nm::SPIPrescalerNotVaildError, nullptr, k_prescalers};
const Check k_uart_port{Test::port, nm::UARTPortNotAvaliableError, &k_uart};
const Check k_uart_baud{Test::at_most, nm::UARTBaudRateNotSupportError, nullptr, {}, 400000};
const Check k_uart_data_bit{Test::one_of, nm::UARTDataBitNotSupportError, nullptr, k_two_modes};
const Check k_uart_length{Test::length, nm::UARTExceedMaxLengthError, nullptr, {}, 50};
const Check k_uart_stop_bit{Test::one_of, nm::UARTStopBitNotSupportError, nullptr, k_four_modes};
const Check k_uart_parity{Test::one_of, nm::UARTParityNotSupportError, nullptr, k_four_modes};

}  // namespace

const Row k_i2c_checks[6] = {
    plain("__init__", "", do_nothing),
    plain("I2C_getPinMap", "", get_pin_map, 0, &k_i2c),
    plain("_I2C_getPinMapPort", "I2C_port", get_pin_map_port, 0, &k_i2c),
    plain("_checkI2CAddressSize", "mode", check, 0, &k_i2c_address),
    plain("_checkI2CClockRate", "mode", check, 0, &k_i2c_clock),
    plain("_checkI2CPort", "port", check, 0, &k_i2c_port),
};

const Row k_spi_checks[8] = {
    plain("__init__", "", do_nothing),
    plain("SPI_getPinMap", "", get_pin_map, 0, &k_spi),
    plain("_SPI_getPinMapPort", "SPI_port", get_pin_map_port, 0, &k_spi),
    plain("_checkSPIDataSize", "mode", check, 0, &k_spi_data_size),
    plain("_checkSPIFirstBit", "mode", check, 0, &k_spi_first_bit),
    plain("_checkSPIMode", "mode", check, 0, &k_spi_mode),
    plain("_checkSPIPort", "port", check, 0, &k_spi_port),
    plain("_checkSPIPrescaler", "mode", check, 0, &k_spi_prescaler),
};

const Row k_uart_checks[11] = {
    plain("__init__", "", uart_reception_init),
    plain("UART_getPinMap", "", get_pin_map, 0, &k_uart),
    plain("_UART_getPinMapPort", "UART_port", get_pin_map_port, 0, &k_uart),
    plain("_checkUARTBaudRate", "baud_rate", check, 0, &k_uart_baud),
    plain("_checkUARTDataBit", "mode", check, 0, &k_uart_data_bit),
    plain("_checkUARTDataLength", "data", check, 0, &k_uart_length),
    plain("_checkUARTNumStopBitMode", "mode", check, 0, &k_uart_stop_bit),
    plain("_checkUARTParityMode", "mode", check, 0, &k_uart_parity),
    plain("_checkUARTPort", "port", check, 0, &k_uart_port),
    plain("_UART_free", "", uart_free),
    plain("_UARTStreamThread", "lock, data_queue, signal_queue", uart_stream_thread),
};

const Row k_i2c_init[1] = {plain("__init__", "I2C_dict", store_map, 0, &k_i2c)};
const Row k_spi_init[1] = {plain("__init__", "SPI_dict", store_map, 0, &k_spi)};
// Stores the map only; unlike the async constructor below, it does not call the one of UARTBased.
const Row k_uart_init[1] = {plain("__init__", "uart_dict", store_map, 0, &k_uart)};
const Row k_uart_init_async[1] = {plain("__init__", "uart_dict", store_map_and_receive)};

}  // namespace vz::serial
