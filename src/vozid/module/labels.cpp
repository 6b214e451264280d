// LABEL_DICT: display labels of device groups, classes, example folders, categories and example programs.
#include "module/catalogue.h"

namespace vz {
namespace {

struct Label {
    const char* key;
    const char* label;
};

// The device classes print the row of their class name and the blocks compare it, so the
// product rows are behaviour. Relay has no category row; Temperature has one no table uses.
const Label k_labels[] = {
    // device groups
    {"utilities", "Utilities"}, {"wireless", "Wifi devices"}, {"ethernet", "Ethernet devices"},
    {"USB", "USB devices"}, {"product_list", "Products Usage"},
    // non-product classes
    {"DeviceFinder", "Device finder"}, {"DataLogger", "Data logger"},
    // products
    {"SkyvaX", "Skyva-X"}, {"SkyvaY", "Skyva-Y"}, {"Tizo", "Tizo"}, {"TizoMini", "Tizo-Mini"},
    {"Vobr", "Vobr"}, {"Servan_QK", "Servan-QK"}, {"Kestrax", "Kestrax"}, {"CorraK", "Corra-K"},
    {"CorraM", "Corra-M"}, {"CorraN", "Corra-N"}, {"CorraP", "Corra-P"}, {"CorraR", "Corra-R"},
    {"CorraZ", "Corra-Z"}, {"TalloB", "Tallo-B"}, {"TalloC", "Tallo-C"}, {"TalloE", "Tallo-E"},
    {"TalloF", "Tallo-F"}, {"TalloJ", "Tallo-J"}, {"TalloG", "Tallo-G"}, {"TalloH", "Tallo-H"},
    // example folders
    {"examples_console_Asynchronous", "Example Codes - Console (async)"},
    {"examples_console_Synchronous", "Example Codes - Console (sync)"},
    {"examples_GUI_Asynchronous", "Example Codes - GUI (async)"},
    {"examples_GUI_Synchronous", "Example Codes - GUI (sync)"},
    // example categories
    {"Find_devices", "Find Devices"}, {"Tutorial", "Tutorial"}, {"System", "System"},
    {"System_USB", "System USB"}, {"System_ETH", "System ETH"}, {"System_Wifi", "System Wifi"},
    {"I2C", "I2C"}, {"SPI", "SPI"}, {"UART", "UART"}, {"CAN", "CAN"}, {"DIO", "DIO"},
    {"Motion", "Motion"}, {"Drive", "Drive"}, {"AIO", "AIO"}, {"AI", "AI"}, {"AI24Bit", "AI24Bit"},
    {"AO", "AO"}, {"DO", "DO"}, {"Temperature_RTD", "Temperature-RTD"},
    {"Temperature_TC", "Temperature-TC"}, {"Temperature", "Temperature"},
};

}  // namespace

void bind_labels(py::dict ns) {
    py::dict labels;
    for (const Label& row : k_labels) labels[row.key] = py::str(row.label);
    add_example_labels(labels);
    ns["LABEL_DICT"] = labels;
}

}  // namespace vz
