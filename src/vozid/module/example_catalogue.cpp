// The example catalogue: console and GUI example programs by category, and their display labels.
#include "module/catalogue.h"

#include <span>
#include <string_view>

namespace vz {
namespace {

// The console example categories, in the catalogue's order.
const char* const k_console_categories[] = {
    "System_USB", "System_ETH", "System_Wifi", "Find_devices", "Drive", "Motion", "AI", "AI24Bit",
    "AO", "AIO", "DIO", "CAN", "Temperature_TC", "Temperature_RTD", "I2C", "SPI", "UART",
    "Tutorial", "Relay"};

// A console program listed under one category, or under a second one as well. The rows stand in
// label order, grouped by category; within a category that is also the catalogue's order.
struct Program {
    // Both the entry placed in the category lists and the key of the label table, so the two must
    // keep the same spelling.
    const char* name;
    const char* label;
    const char* category;
    // Null for a program with a single category. network_device_info sets it, so it is listed
    // under System_ETH and again under System_Wifi.
    const char* also = nullptr;
};

// A category here must match a k_console_categories entry exactly. A row with any other spelling
// would still get its label but appear in no console list.
const Program k_console_programs[] = {
    {"scan_for_devices", "Scan for devices", "Find_devices"},
    {"usb_device_info", "System USB device info", "System_USB"},
    {"usb_pin_modes", "System USB pin modes", "System_USB"},
    {"network_device_info", "System network device info", "System_ETH", "System_Wifi"},
    {"wifi_onboard_sensors", "System Wifi on-board sensors", "System_Wifi"},
    {"i2c_write_read", "I2C write and read", "I2C"},
    {"spi_write_read", "SPI write and read", "SPI"},
    {"spi_bus_settings", "SPI bus settings", "SPI"},
    {"uart_send_receive", "UART send and receive", "UART"},
    {"uart_loopback", "UART loopback", "UART"},
    {"can_send_receive", "CAN send and receive", "CAN"},
    {"can_rx_filters", "CAN receive filters", "CAN"},
    {"dio_read_pins", "Read pins", "DIO"},
    {"dio_write_pins", "Write pins", "DIO"},
    {"dio_toggle_pins", "Toggle pins", "DIO"},
    {"dio_read_ports", "Read ports", "DIO"},
    {"dio_pin_directions", "Pin directions", "DIO"},
    {"dio_startup_states", "Start-up states", "DIO"},
    {"drive_open_close", "Drive open and close", "Drive"},
    {"drive_relative_move", "Drive relative move", "Drive"},
    {"drive_absolute_move", "Drive absolute move", "Drive"},
    {"drive_velocity_mode", "Drive velocity mode", "Drive"},
    {"drive_home_search", "Drive home search", "Drive"},
    {"drive_status_flags", "Drive status flags", "Drive"},
    {"motion_configure_axis", "Configure axis", "Motion"},
    {"motion_save_load_ini", "Save and load INI", "Motion"},
    {"motion_servo_on_off", "Servo on and off", "Motion"},
    {"motion_signal_config", "Signal configuration", "Motion"},
    {"motion_software_limits", "Software limits", "Motion"},
    {"motion_relative_move", "Relative move", "Motion"},
    {"motion_absolute_move", "Absolute move", "Motion"},
    {"motion_continuous_move", "Continuous move", "Motion"},
    {"motion_multi_axis_move", "Multi-axis move", "Motion"},
    {"motion_stop_axis", "Stop axis", "Motion"},
    {"motion_speed_override", "Speed override", "Motion"},
    {"motion_position_override", "Position override", "Motion"},
    {"motion_read_status", "Read status", "Motion"},
    {"motion_read_positions", "Read positions", "Motion"},
    {"motion_encoder_feedback", "Encoder feedback", "Motion"},
    {"motion_home_search", "Home search", "Motion"},
    {"motion_breakpoint_output", "Breakpoint output", "Motion"},
    {"motion_position_capture", "Position capture", "Motion"},
    {"motion_linear_two_axes", "Linear interpolation, two axes", "Motion"},
    {"motion_linear_three_axes", "Linear interpolation, three axes", "Motion"},
    {"motion_circular_interpolation", "Circular interpolation", "Motion"},
    {"motion_helical_interpolation", "Helical interpolation", "Motion"},
    {"motion_gpio_output", "GPIO output", "Motion"},
    {"ai_read_on_demand", "AI read on demand", "AI"},
    {"ai_streaming", "AI streaming", "AI"},
    {"ai_streaming_to_csv", "AI streaming to CSV", "AI"},
    {"ai_sampling_settings", "AI sampling settings", "AI"},
    {"ai_chip_selects", "AI chip selects", "AI"},
    {"ai_24bit_current", "AI 24-bit current input", "AI", "AI24Bit"},
    {"ao_write_channels", "AO write channels", "AO"},
    {"ao_waveform", "AO waveform", "AO"},
    {"ao_buffer_streaming", "AO buffer streaming", "AO"},
    {"aio_loopback", "AIO loopback", "AIO"},
    {"aio_closed_loop", "AIO closed loop", "AIO"},
    {"thermocouple_read", "Thermocouple read", "Temperature_TC"},
    {"thermocouple_type", "Thermocouple type", "Temperature_TC"},
    {"thermocouple_offset", "Thermocouple offset", "Temperature_TC"},
    {"rtd_read", "RTD read", "Temperature_RTD"},
    {"rtd_type", "RTD type", "Temperature_RTD"},
    {"rtd_noise_filter", "RTD noise filter", "Temperature_RTD"},
    {"tutorial_connect", "Tutorial connect", "Tutorial"},
    {"tutorial_blocking_and_async", "Tutorial blocking and async", "Tutorial"},
    {"tutorial_error_handling", "Tutorial error handling", "Tutorial"},
    {"tutorial_data_logger", "Tutorial data logger", "Tutorial"},
    {"relay_read_counters", "Relay read counters", "Relay"},
    {"relay_switch_outputs", "Relay switch outputs", "Relay"},
};

// The categories need no entry in k_console_categories: DO and System occur only here. The first
// row of a category fixes that category's place in the GUI dictionary.
const Program k_gui_programs[] = {
    {"ai_panel_gui", "AI test panel", "AI"},
    {"ao_panel_gui", "AO test panel", "AO"},
    {"do_panel_gui", "DO test panel", "DO"},
    {"i2c_panel_gui", "I2C test panel", "I2C"},
    {"spi_panel_gui", "SPI test panel", "SPI"},
    {"device_search_gui", "Device search tool", "System"},
    {"network_settings_gui", "Network settings tool", "System"},
    {"rtd_panel_gui", "RTD test panel", "Temperature_RTD"},
    {"thermocouple_panel_gui", "Thermocouple test panel", "Temperature_TC"},
    {"uart_panel_gui", "UART test panel", "UART"},
};

// Taking the category as a string_view makes both comparisons go by characters rather than by
// pointer. The null test on `also` must come first, because a string_view cannot be built from a
// null pointer.
bool listed_under(const Program& p, std::string_view category) {
    return category == p.category || (p.also && category == p.also);
}

// Scans the whole table for each category, so the result follows row order and a category without
// programs gives an empty list. For "AI24Bit" only ai_24bit_current matches, through its second
// category; for "AI" the same row comes last of six.
py::list programs_under(std::span<const Program> programs, std::string_view category) {
    py::list out;
    for (const Program& p : programs)
        if (listed_under(p, category)) out.append(py::str(p.name));
    return out;
}

}  // namespace

// HANDLE_PROPERTIES must already be bound in `ns`, with a "cat_port" entry in each record; a
// missing key raises KeyError before any of the names below is bound.
void bind_example_catalogue(py::dict ns) {
    // One entry per product record, in its order, listing the categories it offers.
    py::dict category_console;
    for (auto [handle, record] : py::dict(ns["HANDLE_PROPERTIES"])) {
        py::list categories;
        // Only the keys of "cat_port" are kept, in their order; the port values are ignored. Each
        // product gets a new list, so changing one later leaves the record and the other products
        // untouched.
        for (auto [category, port] : py::dict(record["cat_port"])) categories.append(category);
        category_console[handle] = categories;
    }
    ns["CATEGORY_CONSOLE_DICT"] = category_console;

    py::dict console;
    // Every listed category becomes a key, even if no program matches it, and the array's order
    // becomes the dictionary's insertion order.
    for (const char* category : k_console_categories)
        console[category] = programs_under(k_console_programs, category);
    ns["EXAMPLE_CONSOLE_DICT"] = console;

    py::list category_list;
    // Python dictionaries iterate in insertion order, so this list runs from System_USB to Relay,
    // in step with the keys of EXAMPLE_CONSOLE_DICT.
    for (auto [category, programs] : console) category_list.append(category);
    ns["CATEGORY_CONSOLE_LIST"] = category_list;

    py::dict gui;
    for (const Program& p : k_gui_programs) {
        // The list is created only at the first row of a category; doing so at each row would drop
        // the programs already added. device_search_gui creates "System", and network_settings_gui
        // then joins it.
        if (!gui.contains(p.category)) gui[p.category] = py::list();
        // Wrapping an object that is already a list takes another reference to it rather than
        // copying, so the append reaches the list held in `gui`.
        py::list(gui[p.category]).append(py::str(p.name));
    }
    ns["EXAMPLE_GUI_DICT"] = gui;
}

// `labels` is a reference to the caller's dictionary even though it is passed by value, so the
// entries appear there directly. A key already present is overwritten, and the GUI rows, written
// last, would win over a console row of the same name.
void add_example_labels(py::dict labels) {
    for (const Program& p : k_console_programs) labels[p.name] = py::str(p.label);
    for (const Program& p : k_gui_programs) labels[p.name] = py::str(p.label);
}

}  // namespace vz
