// Device command codes, block by block in binding order, and the lists that sort received frames.
#include "module/const_table.h"
#include "module/steps.h"

namespace vz {
namespace {

// Codes below 256 travel as one byte, all others as two bytes high byte first; every two-byte
// code has a high byte below 0x30, so the first byte of a command field tells the width.
const Constant k_command_codes[] = {
    // CAN bus
    {"OPEN_CAN", 0x30}, {"START_CAN", 0x31}, {"WRITE_CAN", 0x32}, {"STOP_CAN", 0x33},
    {"CLOSE_CAN", 0x34}, {"SET_CAN_SPEED", 0x35}, {"SET_CAN_ENABLED_ITR", 0x36},
    {"SET_CAN_TX_PRIORITY", 0x37}, {"SET_CAN_RX_ROLLOVER", 0x38}, {"SET_CAN_RX_FILTERING_ON", 0x39},
    {"SET_CAN_RX_FILTER_OR_MASK", 0x3A}, {"GET_CAN_INTERRUPTS", 0x3B}, {"GET_CAN_ERRORS", 0x3C},
    {"GET_CAN_COUNTERS", 0x3D},
    // temperature input
    {"OPEN_THERMAL", 0x40}, {"READ_THERMAL_JUNCTION", 0x41}, {"READ_THERMAL_COUPLE", 0x42},
    {"CLOSE_THERMAL", 0x43}, {"SET_THERMAL_NOISE_FILTER", 0x44}, {"SET_THERMAL_OVER_SAMPLING", 0x45},
    {"SET_THERMAL_TYPE", 0x46}, {"GET_THERMAL_STATUS", 0x47}, {"SET_THERMAL_JUNCTION_ON", 0x48},
    {"READ_THERMAL_OFFSET", 0x49}, {"WRITE_THERMAL_OFFSET", 0x4A}, {"WRITE_THERMAL_JUNCTION", 0x4B},
    {"LOAD_THERMAL_OFFSET", 0x4C}, {"SAVE_THERMAL_OFFSET", 0x4D},
    // on-board sensors and Wi-Fi settings
    {"READ_ACCELERATION", 0x6F},
    {"SET_AP", 0x70}, {"GET_RSSI", 0x71}, {"GET_BATTERY", 0x72}, {"GET_THERMOMETER", 0x73},
    {"SET_WIFI_CONFIGURATION", 0x74}, {"GET_WIFI_CONFIGURATION", 0x75},
    {"SET_WIFI_BANDWIDTH", 0x76}, {"GET_WIFI_BANDWIDTH", 0x77},
    // system services
    {"RESET_FACTORY", 0x79}, {"GET_SERIAL_NUMBER", 0x7A}, {"SET_SERIAL_NUMBER", 0x7B},
    {"GET_GATEWAY", 0x7C}, {"SET_GATEWAY", 0x7D}, {"GET_THREADS", 0x7E}, {"GET_PIN_MODE_OF_SLOT", 0x7F},
    // UART
    {"OPEN_UART", 0x80}, {"START_UART_READING", 0x81}, {"WRITE_UART", 0x82},
    {"STOP_UART_READING", 0x83}, {"CLOSE_UART", 0x84}, {"RESET_UART", 0x85},
    {"SET_UART_BAUD_RATE", 0x86}, {"SET_UART_DATA_SIZE", 0x87}, {"SET_UART_PARITY", 0x88},
    {"SET_UART_NUM_STOP_BITS", 0x8B},
    // I2C
    {"OPEN_I2C", 0x90}, {"READ_I2C", 0x91}, {"WRITE_I2C", 0x92}, {"CLOSE_I2C", 0x94},
    {"RESET_I2C", 0x95}, {"SET_I2C_FREQUENCY", 0x96}, {"SET_I2C_ADDR_SIZE", 0x97},
    // AIO
    {"OPEN_AIO", 0x9E}, {"CLOSE_AIO", 0x9F},
    // SPI
    {"OPEN_SPI", 0xA0}, {"READ_SPI", 0xA1}, {"WRITE_SPI", 0xA2}, {"READ_AND_WRITE_SPI", 0xA3},
    {"CLOSE_SPI", 0xA4}, {"RESET_SPI", 0xA5}, {"SET_SPI_DATA_SIZE", 0xA6}, {"SET_SPI_FIRST_BIT", 0xA7},
    {"SET_SPI_PRESCALER", 0xA8}, {"SET_SPI_CPOL", 0xA9}, {"SET_SPI_CPHA", 0xAA},
    // analog input
    {"OPEN_AI", 0xB0}, {"SET_AI_SAMPLING_RATE", 0xB1}, {"SET_AI_MODE", 0xB2},
    {"SET_AI_NUM_SAMPLES", 0xB3}, {"SET_AI_ENABLED_CS", 0xB4}, {"READ_AI_ON_DEMAND", 0xB5},
    {"OPEN_AI_STREAMING", 0xB6}, {"START_AI_STREAMING", 0xB7}, {"CLOSE_AI_STREAMING", 0xB8},
    {"CHECK_CALCULATUON", 0xB9}, {"CLEAR_DATA", 0xBA}, {"CHECK_BUFFER_STATUS", 0xBB},
    {"READ_AI_ON_DEMAND_VARIABLE", 0xBD}, {"START_AI_STREAMING_VARIABLE", 0xBE}, {"CLOSE_AI", 0xBF},
    // analog output (bound in this order, not in the order of the values)
    {"OPEN_AO", 0xC0}, {"WRITE_AO_BY_CHANNEL", 0xC5}, {"WRITE_AO_SYNCHRONIZED", 0xCD},
    {"GET_AO_VALUES", 0xCE}, {"CLOSE_AO", 0xCF}, {"INIT_AO_BUFFER", 0xCA},
    {"PUSH_TO_AO_BUFFER", 0xCB}, {"GET_AO_COUNTERS", 0xCC},
    // motion controller: MOTION carries every chip command
    {"MOTION", 0xD0}, {"OPEN_CONNECTOR_MOTION", 0xD1}, {"CLOSE_CONNECTOR_MOTION", 0xD2},
    {"START_MOTION_MONITORING", 0xD3},
    // analog output streaming
    {"OPEN_AO_STREAMING", 0x2048}, {"START_AO_STREAMING", 0x2049}, {"STOP_AO_STREAMING", 0x204A},
    {"CLOSE_AO_STREAMING", 0x204B}, {"SET_AO_SPAN", 0x2050}, {"SET_AO_MODE", 0x2051},
    {"SET_AO_SAMPLING_RATE", 0x2052}, {"SET_AO_NUM_SAMPLES", 0x2053},
    {"SET_AO_ENABLED_CHANNELS", 0x2054}, {"SET_AO_FORM", 0x2055}, {"SET_AO_FORM_PARAM", 0x2056},
    {"SET_AO_PUSH_TO_BUFFER", 0x2058}, {"GET_AO_MODE", 0x2062}, {"GET_AO_STATE", 0x2063},
    {"GET_AO_ENABLED_CHANNELS", 0x2064},
    // digital I/O
    {"LOAD_DIO_STARTUP", 0xE0}, {"SAVE_DIO_STARTUP", 0xE1}, {"GET_DIO_CURRENT", 0xE2},
    {"SET_DIO_CURRENT", 0xE3}, {"TOGGLE_DIO_DIR", 0xE4}, {"GET_DIO_STATE", 0xE5},
    {"SET_DIO_STATE", 0xE6}, {"READ_DI", 0xE7}, {"WRITE_DO", 0xE8}, {"READ_AND_GET_DI", 0xE9},
    {"SET_AND_WRITE_DO", 0xEA}, {"SET_SLOT_DI", 0xEB}, {"SET_SLOT_DO", 0xEC},
    {"SET_SLOT_IDLE", 0xED}, {"TOGGLE_AND_WRITE_DO", 0xEE},
    // system and network services
    {"GET_DRIVER_INFO", 0xF0}, {"GET_DATE_TIME", 0xF1}, {"SET_DATE_TIME", 0xF2}, {"GET_IP", 0xF3},
    {"SET_IP", 0xF4}, {"GET_MAC", 0xF5}, {"SET_MAC", 0xF6}, {"GET_EEPROM_PAGE", 0xF7},
    {"SET_EEPROM_PAGE", 0xF8}, {"GET_EEPROM_DEVICE", 0xF9}, {"REBOOT", 0xFA},
    {"REBOOT_ON_BOOTLOADER", 0xFB}, {"GET_DEVICE_INFO", 0xFC}, {"CHECK_MAC_AND_SET_IP", 0xFD},
    {"CHECK_MAC_AND_REBOOT", 0xFE}, {"SET_EEPROM_BYTE", 0xFF},
    // single functions: 24-bit current input, relay counters, drive registers, slot mode
    {"READAI24BIT", 0x2004},
    {"RELAY_READ", 0x1B00}, {"RELAY_SAVE", 0x1B10},
    {"DRIVE_READ_REG", 0x1E04}, {"DRIVE_WRITE_REG", 0x1E05},
    {"GET_SLOT_MODE", 0x0806}, {"SET_SLOT_MODE", 0x0807},
};

// The lists hold the values the names have now: rebinding a name later leaves the lists alone.
const char* const k_streaming_cmds[] = {"START_CAN", "START_UART_READING", "START_AI_STREAMING",
                                        "START_AI_STREAMING_VARIABLE", "START_AO_STREAMING",
                                        "START_MOTION_MONITORING"};
const char* const k_broadcast_cmds[] = {"GET_DEVICE_INFO", "CHECK_MAC_AND_SET_IP", "CHECK_MAC_AND_REBOOT"};

// Bound after the lists; both share their value with an earlier code.
const Constant k_late_codes[] = {{"SET_LAMP", 0x4B}, {"GET_MEASUREMENT", 0x5E}};

py::list values_of(py::dict ns, std::span<const char* const> names) {
    py::list out;
    for (const char* name : names) out.append(ns[name]);
    return out;
}

}  // namespace

void bind_command_codes(py::dict ns) {
    bind_constants(ns, k_command_codes);
    ns["STREAMING_CMD_LIST"] = values_of(ns, k_streaming_cmds);
    ns["BROADCAST_CMD_LIST"] = values_of(ns, k_broadcast_cmds);
    bind_constants(ns, k_late_codes);
}

}  // namespace vz
