// The product rows: bases, maps and settings, class texts.
#include "products/table.h"

namespace vz::products {
namespace {

// ---- maps shared by several products (Python expressions; cells are (digital port, pin) pairs)
constexpr const char* k_uart = "{1: [(0, 3), (0, 4)], 2: [(1, 2), (1, 3)]}";
// These cells also appear in the digital maps of the products that use this map, so one pin can be
// listed under both functions.
constexpr const char* k_i2c = "{1: [(2, 6), (2, 7)], 2: [(3, 0), (3, 1)]}";
// SPI port 2 only; serial(true) replaces this map with one that has port 1 as well.
constexpr const char* k_spi2 = "{2: [(3, 3), (3, 4), (3, 5)]}";
// Both ports list the cells (1, 5) and (2, 0) and differ in the last three; those of port 2 are
// the same cells as SPI port 2.
constexpr const char* k_thermal2 = "{1: [(1, 5), (2, 0), (2, 1), (2, 2), (2, 3)], 2: [(1, 5), (2, 0), (3, 3), (3, 4), (3, 5)]}";
// Index 2 has no entry, so the keys 0, 1 and 3 stand for slots 1, 2 and 4.
constexpr const char* k_slots = "{0: [(1, 5)], 1: [(1, 5)], 3: [(1, 5)]}";
// 8 + 4 + 2 + 6 = 20 pins.
constexpr const char* k_dio_20 = "{0: [0, 1, 2, 3, 4, 5, 6, 7], 1: [0, 1, 2, 3], 2: [6, 7], 3: [0, 1, 2, 3, 4, 5]}";
// Goes with a width of "12"; the default width of dio() is for 8-pin ports.
constexpr const char* k_dio_12 = "{p: list(range(12)) for p in range(8)}";  // eight 12-pin ports
// 8 + 4 + 2 + 2 = 16 pins; port 3 stops before the cells of SPI port 2.
constexpr const char* k_dio_16 = "{0: [0, 1, 2, 3, 4, 5, 6, 7], 1: [0, 1, 2, 3], 2: [6, 7], 3: [0, 1]}";
// 8 + 6 + 6 + 6 = 26 pins, the only shared map that includes the cells (2, 1) to (2, 3) of SPI
// port 1.
constexpr const char* k_dio_26 =
    "{0: [0, 1, 2, 3, 4, 5, 6, 7], 1: [0, 1, 2, 3, 4, 5], 2: [0, 1, 2, 3, 6, 7], 3: [0, 1, 2, 3, 4, 5]}";
// 8 + 5 + 2 + 6 = 21 pins, the 20-pin map plus (1, 4).
constexpr const char* k_dio_21 = "{0: [0, 1, 2, 3, 4, 5, 6, 7], 1: [0, 1, 2, 3, 4], 2: [6, 7], 3: [0, 1, 2, 3, 4, 5]}";
constexpr const char* k_ratio_10v = "0.00030517578125";  // 10 V / 32768 counts
constexpr const char* k_ratio_5v = "0.000152587890625";  // 5 V / 32768 counts

// The values are Python source, evaluated when a product object is constructed. The keys must
// match the names in the block argument list of product.cpp, because the constructor looks each
// argument up by name.
std::vector<Setting> dio(const char* di, const char* do_, const char* width = "8") {
    return {{"di_dict", di}, {"do_dict", do_}, {"dio_num_pins_per_port", width}};
}
// The channel count is fixed at 8 here; a product with another count needs a parameter for it.
std::vector<Setting> ai(const char* map, const char* rate, const char* ratio, const char* variable) {
    return {{"ai_dict", map}, {"ai_max_rate", rate}, {"ai_ratio", ratio}, {"ai_num_channels", "8"},
            {"ai_variable", variable}};
}
// The voltage limits are expressions too, so a negative one is passed as "-10".
std::vector<Setting> ao(const char* map, const char* vmin, const char* vmax, const char* rate) {
    return {{"ao_dict", map}, {"ao_volt_min", vmin}, {"ao_volt_max", vmax}, {"ao_channel", "8"}, {"ao_rate", rate}};
}
// Yields all three serial maps; a product without the SPI block lists its own two instead.
std::vector<Setting> serial(bool spi1 = false) {
    return {{"uart_dict", k_uart}, {"I2C_dict", k_i2c},
            {"SPI_dict", spi1 ? "{1: [(2, 1), (2, 2), (2, 3)], 2: [(3, 3), (3, 4), (3, 5)]}" : k_spi2}};
}
// Takes its left side by value and appends to it. If both sides had the same name, the later value
// would win when the settings are stored in the dict. The operands must be real vectors, as a
// braced list cannot stand beside an operator.
std::vector<Setting> operator+(std::vector<Setting> a, const std::vector<Setting>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- bases: the head (transport and data logger, in the row's order), then the blocking block classes,
// then their async twins in the same order.
struct Block {
    const char* blocking;
    // Must be the blocking name plus "_async": the constructor order is worked out by adding that
    // suffix and looking for the result among the bases.
    const char* async;
};
// A name here that is not bound as a class makes the registration skip each product using it,
// without an error.
const Block SYS{"SystemModule", "SystemModule_async"}, SYSA{"SystemAnalogModule", "SystemAnalogModule_async"},
    NET{"NetworkModule", "NetworkModule_async"}, WIFI{"WifiModule", "WifiModule_async"},
    UART{"UARTModule", "UARTModule_async"}, I2C{"I2CModule", "I2CModule_async"}, SPI{"SPIModule", "SPIModule_async"},
    AI{"AIModule", "AIModule_async"}, AI24{"AI24BitModule", "AI24BitModule_async"}, AO{"AOModule", "AOModule_async"},
    DIO{"DIOModule", "DIOModule_async"}, RELAY{"RelayModule", "RelayModule_async"}, CAN{"CANModule", "CANModule_async"},
    TC{"ThermocoupleModule", "ThermocoupleModule_async"},
    RTD{"ThermalResistanceModule", "ThermalResistanceModule_async"}, MOTION{"MotionModule", "MotionModule_async"},
    DRIVE{"DriveModule", "DriveModule_async"};

// Two passes keep every blocking class ahead of every async one, and Python looks attributes up in
// base order. With SYS and NET after the head the result is SystemModule, NetworkModule,
// SystemModule_async, NetworkModule_async.
std::vector<const char*> bases(std::vector<const char*> head, std::initializer_list<Block> blocks) {
    for (const Block& b : blocks) head.push_back(b.blocking);
    for (const Block& b : blocks) head.push_back(b.async);
    return head;
}
std::vector<const char*> eth(std::initializer_list<Block> blocks) {
    return bases({"ETHDevice", "DataLogger"}, blocks);
}
std::vector<const char*> usb(std::initializer_list<Block> blocks) {
    return bases({"USBDevice", "DataLogger"}, blocks);
}

using Ports = std::vector<std::pair<const char*, const char*>>;
// Text for the class documentation only; the port maps are what the constructors receive.
const Ports k_serial_ports = {{"UART", "1, 2"}, {"I2C", "1, 2"}, {"SPI", "2"}};
const std::pair<const char*, const char*> k_dio_ports{"DIO", "0, 1, 2, 3"};
// A named function rather than an operator, so that callers can pass braced lists. The order of
// the entries is the order of the lines in the class text.
Ports ports(Ports a, const Ports& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rows are registered in this order. A product's constructor, close and settings all come from its
// row.
std::vector<Product> make_table() {
    std::vector<Product> t;
    // An empty kind gets no constructor or close of its own and inherits what its bases have.
    t.push_back({"DeviceFinder", Members::empty, {"BroadcastDevice", "BroadcastModule_async", "BroadcastModule"}, {}, {}});
    // The constructors run as WifiDevice, DataLogger, AIModule_async, AIModule; the other four
    // blocks have none to call.
    t.push_back({"SkyvaX", Members::wifi, bases({"WifiDevice", "DataLogger"}, {SYS, SYSA, NET, WIFI, AI}),
                 ai("{0: [(1, 5)]}", "10000", k_ratio_5v, "True"),
                 {{"`Skyva-X` has 8ch 16-bit +/-10V analog input. Max sampling rate is 10KHz."}, {{"AI", "0"}}},
                 Build::logger_after_transport});
    t.push_back({"SkyvaY", Members::wifi, bases({"WifiDevice", "DataLogger"}, {SYS, SYSA, NET, WIFI, AI}),
                 ai("{0: [(1, 5)]}", "20000", k_ratio_5v, "True"),
                 {{"`Skyva-Y` has 8ch 16-bit +/-10V analog input. Max sampling rate is 20KHz."}, {{"AI", "0"}}},
                 Build::logger_after_transport});
    // Slots are numbered from 1; the analog and motion maps are keyed by the port index (slot less one).
    t.push_back({"Tizo", Members::product, bases({"DataLogger", "ETHDevice"}, {SYS, NET, AI, AO, DIO, MOTION}),
                 ai(k_slots, "12000", k_ratio_10v, "False") + ao(k_slots, "-10", "10", "15000") +
                     std::vector<Setting>{{"motion_dict", k_slots}} + dio(k_dio_12, k_dio_12, "12"),
                 {},
                 Build::standard,
                 {"AIModule", "AOModule", "MotionModule", "DIOModule"}});
    // With no bases to wait for, this class is always registered.
    t.push_back({"TizoMini", Members::empty, {}, {}, {}});
    // Runs DriveModule before DriveModule_async. There is no DataLogger base, so neither the
    // constructor nor close has a logger step.
    t.push_back({"Servan_QK", Members::product, bases({"ETHDevice"}, {SYS, NET, DRIVE}), {{"svqk_dict", "{0: [(1, 5)]}"}},
                 {}, Build::blocking_first});
    // The motion block comes before system and network, which puts it earlier in the attribute
    // lookup.
    t.push_back({"Kestrax", Members::product, eth({MOTION, SYS, NET}), {{"motion_dict", "{0: [(1, 5)]}"}}, {}});
    t.push_back({"CorraK", Members::product, eth({SYS, NET, AI}), ai("{0: [(1, 11)]}", "20000", k_ratio_10v, "False"),
                 {{"`Corra-K` has 8ch simultaneous voltage input. The max sampling rate is 20KHz."}, {{"AI", "0"}}}});
    // Input and output have separate maps: 8 pins on port 1 and 6 on port 0.
    t.push_back({"CorraM", Members::product, eth({SYS, NET, DIO}),
                 dio("{1: [0, 1, 2, 3, 4, 5, 6, 7]}", "{0: [0, 1, 2, 3, 4, 5]}"),
                 {{"`Corra-M` has 8ch 24V digital input & 6ch 24V digital output."}, {{"DI", "1"}, {"DO", "0"}}}});
    // The settings are empty because the constructors of the 24-bit block take nothing but the
    // object.
    t.push_back({"CorraN", Members::product, eth({SYS, NET, AI24}), {},
                 {{"`Corra-N` has 8ch 24-bit current input."}, {{"AI", "0"}}},
                 Build::standard, {}, false});
    // The relay constructors take no settings, so only the digital maps are given.
    t.push_back({"CorraP", Members::product, eth({SYS, NET, DIO, RELAY}),
                 dio("{1: [0, 1, 2, 3, 4, 5]}", "{0: [0, 1, 2, 3, 4, 5]}"),
                 {{"`Corra-P` has 6ch 24V digital input & 6ch 24V digital output."}, {{"DI", "1"}, {"DO", "0"}}}});
    t.push_back({"CorraR", Members::product, eth({SYS, NET, AO}), ao("{0: [(3, 11)]}", "-10", "10", "15000"),
                 {{"`Corra-R` has 8ch analog voltage output."}, {{"AO", "0"}}}});
    // The class text names thermocouple port 0; the map, which decides, has port 1.
    t.push_back({"CorraZ", Members::product, eth({SYS, NET, TC}), {{"thermal_dict", "{1: [(3, 11)]}"}},
                 {{"`Corra-Z` has 7ch thermocouple input."}, {{"Thermocouple", "0"}}}});
    t.push_back({"TalloB", Members::product, usb({SYS, UART, I2C, SPI, DIO}), serial(true) + dio(k_dio_26, k_dio_26),
                 {{"`Tallo-B` has 26ch 3.3V DIO/I2C/SPI."},
                  {{"UART", "1, 2"}, {"I2C", "1, 2"}, {"SPI", "1, 2"}, k_dio_ports}}});
    // The analog input's cell (1, 5) is outside the 20-pin digital map.
    t.push_back({"TalloC", Members::product, usb({SYS, UART, I2C, SPI, AI, DIO}),
                 serial() + ai("{0: [(1, 5)]}", "16000", k_ratio_10v, "True") + dio(k_dio_20, k_dio_20),
                 {{"`Tallo-C` has 26ch 3.3V DIO/I2C/SPI. The max sampling rate is 16KHz."},
                  ports({{"AI", "0"}}, ports(k_serial_ports, {k_dio_ports}))}});
    // The thermal maps have ports 1 and 2, the class texts name port 1: the maps decide.
    t.push_back({"TalloE", Members::product, usb({SYS, UART, I2C, SPI, TC, DIO}),
                 serial() + std::vector<Setting>{{"thermal_dict", k_thermal2}} + dio(k_dio_21, k_dio_21),
                 {{"`Tallo-E` has 2ch thermocouple input and 21ch 3.3V DIO/I2C/SPI."},
                  ports(k_serial_ports, {{"Thermocouple", "1"}, k_dio_ports})}});
    // The six CAN cells are exactly those the 20-pin map leaves out of the 26-pin one.
    t.push_back({"TalloF", Members::product, usb({SYS, UART, I2C, SPI, CAN, DIO}),
                 serial() +
                     std::vector<Setting>{{"can_dict", "{1: [(1, 4), (1, 5), (2, 0), (2, 1), (2, 2), (2, 3)]}"}} +
                     dio(k_dio_20, k_dio_20),
                 {{"`Tallo-F` has 20ch 3.3V DIO/I2C/SPI."}, ports(k_serial_ports, {{"CAN", "1"}, k_dio_ports})}});
    // Inputs are 8 + 6 = 14 pins and outputs 8 + 4 = 12, on different ports.
    t.push_back({"TalloG", Members::product, usb({SYS, DIO}),
                 dio("{0: [0, 1, 2, 3, 4, 5, 6, 7], 1: [0, 1, 2, 3, 4, 5]}",
                     "{2: [0, 1, 2, 3, 4, 5, 6, 7], 3: [0, 1, 2, 3]}"),
                 {{"`Tallo-G` has 24V 12ch digital output & 14ch digital input."}, {{"DI", "0, 1"}, {"DO", "2, 3"}}}});
    // The analog cells (1, 5) and (1, 4) both lie outside the 16-pin digital map.
    t.push_back({"TalloH", Members::product, usb({SYS, UART, I2C, AI, AO, DIO}),
                 std::vector<Setting>{{"uart_dict", k_uart}, {"I2C_dict", k_i2c}} +
                     ai("{0: [(1, 5)]}", "16000", k_ratio_10v, "True") + ao("{0: [(1, 4)]}", "0", "5", "16000") +
                     dio(k_dio_16, k_dio_16),
                 {{"`Tallo-H` has 8ch simultaneous voltage input, 8ch voltage output,", "& 16ch 3.3V DIO/I2C/SPI.",
                   "The max sampling rate is 16KHz."},
                  {{"AI", "0"}, {"AO", "0"}, {"UART", "1, 2"}, {"I2C", "1, 2"}, k_dio_ports}}});
    // Takes the same settings as TalloE, since both thermal blocks read "thermal_dict"; only the
    // block differs.
    t.push_back({"TalloJ", Members::product, usb({SYS, UART, I2C, SPI, RTD, DIO}),
                 serial() + std::vector<Setting>{{"thermal_dict", k_thermal2}} + dio(k_dio_21, k_dio_21),
                 {{"`Tallo-J` has 2ch thermocouple input which support PT-100 or PT-1000 and 21ch 3.3V DIO/I2C/SPI."},
                  ports(k_serial_ports, {{"RTD", "1"}, k_dio_ports})}});
    return t;
}

}  // namespace

const std::vector<Product>& product_table() {
    // Built once, on the first call, and never changed: the class methods keep pointers to these
    // rows, so the vector must not be reallocated. The first call has to come after this file's
    // own constants are initialised, because the rows are copied from them.
    static const std::vector<Product> table = make_table();
    return table;
}

}  // namespace vz::products
