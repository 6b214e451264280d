// Documentation texts of the public system-service operations, as rows of summary, parameters and result.
#include "blocks/system/docs.h"

#include <cstring>
#include <vector>

#include "module/doc_layout.h"

namespace vz::sys {
namespace {

using Item = DocItem;

// One documented operation. The blocking name in `op` is the key for both forms, and `params`
// leaves out the time-out because doc_text adds it where it applies. The char pointers are not
// owned, so they must point to text that outlives the table, as the literals below do.
struct DocRow {
    const char* op;
    const char* summary;
    std::vector<Item> params;
    Item result;
};

constexpr const char* k_status_text = "Return 0 if executed successfully; return error code otherwise.";
// For the slot mode setters, whose non-zero result is described as the firmware status and not as
// an error code.
constexpr const char* k_slot_status = "Return 0 if executed successfully; return the firmware status otherwise.";
// This item and the ones below are copied into each row that names them, so a change of wording
// here reaches all of those operations at once.
const Item k_status{"status", "int", k_status_text};
const Item k_slot{"slot", "int", "Slot number, counted from 1."};
const Item k_ip{"ip_addr", "str", "str of 4 int separated by period."};
const Item k_mask{"subnet_mask", "str", "str of 4 int separated by period."};
const Item k_mac{"mac_addr", "str", "str of 6 int separated by colon."};

// The table is built on the first call and kept for the life of the program; the language makes
// that first construction safe between threads. Callers share the one instance through a const
// reference. Row order has no effect on the lookup unless a name appears twice, in which case the
// first row is used.
const std::vector<DocRow>& rows() {
    static const std::vector<DocRow> k_rows = {
        {"Sys_getDriverInfo", "Get driver information from connected ZEL device.", {},
         {"driver_info", "list of str", "Model name, mode and firmware version."}},
        {"Sys_getPinModeInPort", "Get the mode of each pin in a port of connected ZEL device.",
         {{"port", "int", "Port number."}},
         {"pin_mode_list", "list of str",
          "Mode of each pin: ``Disabled``, ``Idle``, ``DI``, ``DO``, ``UART``, ``I2C``, ``SPI``, ``CAN``, "
          "``PWM`` or ``ADC``."}},
        {"Sys_getRTC", "Get date and time to connected ZEL device.", {},
         {"rtc_time", "str", "Date and time as ``YYYY-MM-DD, hh:mm:ss``."}},
        {"Sys_getSerialNumber", "Get serial number from connected ZEL device.", {},
         {"serial_number", "str", "Serial number of 8 characters."}},
        {"Sys_reboot", "Reboot connected ZEL device.", {}, k_status},
        {"Sys_rebootOnBootloader", "Reboot connected ZEL device on bootloader.", {}, k_status},
        {"Sys_setRTC", "Set date and time to connected ZEL device.",
         {{"year", "int", "Year (CE)."},
          {"month", "int", "Month, 1 to 12."},
          {"day", "int", "Day, 1 to 31."},
          {"hour", "int", "Hour, 0 to 23 (24-hour clock)."},
          {"minute", "int", "Minute, 0 to 59."},
          {"second", "int", "Second, 0 to 59."}},
         k_status},
        {"Sys_getMode", "Get the mode of the slot from the connected ZEL device.", {k_slot},
         {"mode", "str", "Slot mode: ``Idle``, ``DI``, ``DO``, ``DIO``, ``Motion``, ``AIO`` or ``Switch``."}},
        {"Sys_setIdleMode", "Set the IDLE state for the slot in the connected ZEL device.", {k_slot},
         {"status", "int", k_slot_status}},
        {"Sys_setDIMode", "Set the DI state for the slot in the connected ZEL device.", {k_slot},
         {"status", "int", k_slot_status}},
        {"Sys_setDOMode", "Set the DO state for the slot in the connected ZEL device.", {k_slot},
         {"status", "int", k_slot_status}},
        {"Sys_setDIOMode", "Set the DIO state for the slot in the connected ZEL device.", {k_slot},
         {"status", "int", k_slot_status}},
        {"Sys_setMotionMode", "Set the motion state for the slot in the connected ZEL device.",
         {{"slot", "{1, 2, 4}", "Slot number, counted from 1."}}, {"status", "int", k_slot_status}},
        {"Sys_setAIOMode", "Set the AIO state for the slot in the connected ZEL device.",
         {{"slot", "{1, 2, 4}", "Slot number, counted from 1."}}, {"status", "int", k_slot_status}},
        {"Sys_setSwitchMode", "Set the switch state for the slot in the connected ZEL device.", {k_slot},
         {"status", "int", k_slot_status}},
        {"Wifi_readAcceleration", "Read acceleration from connected ZEL device.", {},
         {"acceleration", "list of int", "Raw readings of the x, y and z axes."}},
        {"Wifi_readBattery", "Read battery voltage from connected ZEL device.", {},
         {"battery", "int", "Battery voltage in mV."}},
        {"Wifi_readThermo", "Read temperature from connected ZEL device.", {},
         {"thermo", "float", "Temperature in degrees Celsius."}},
        {"Net_getGateway", "Get gateway from connected ZEL device.", {},
         {"gateway", "str", "str of 4 int separated by period."}},
        {"Net_getIPAddrAndSubmask", "Get IP address and subnet mask from connected ZEL device.", {},
         {"network_info", "list of str", "IP address and subnet mask."}},
        {"Net_getMACAddr", "Get MAC address from connected ZEL device.", {},
         {"mac_addr", "str", "str of 6 hexadecimal numbers separated by colon."}},
        {"Net_setIPAddrAndSubmask", "Set IP address and subnet mask to connected ZEL device.", {k_ip, k_mask},
         k_status},
        {"_setGateway", "Set gateway to connected ZEL device.",
         {{"gateway", "str", "str of 4 int separated by period."}}, k_status},
        {"_setMACAddr", "Set MAC address to connected ZEL device.", {k_mac}, k_status},
        {"Wifi_getWifiBandwidth", "Get Wi-Fi bandwidth from connected ZEL device.", {},
         {"bandwidth", "int", "1 for HT20 (recommended), 2 for HT40."}},
        {"Wifi_getWifiConfiguration", "Get Wi-Fi configuration from connected ZEL device.", {},
         {"wifi_configuration", "list of int",
          "Number of retries to connect to Wi-Fi, and time in seconds to stay in AP mode."}},
        {"Wifi_readRSSI", "Read RSSI of Wi-Fi connection from connected ZEL device.", {},
         {"rssi", "int", "Signal strength in dBm."}},
        {"Wifi_setAP", "Set connected ZEL device to AP mode.", {}, k_status},
        {"Bcst_checkMACAndReboot", "Reboot device with broadcast mode.", {k_mac}, k_status},
        {"Bcst_checkMACAndSetIP", "Set IP with broadcast mode.", {k_ip, k_mac, k_mask}, k_status},
        {"Bcst_enumerateNetworkDevices", "Get all network device information from broadcasting.", {},
         {"dev_info_list", "list of list of string",
          "Device information contains ``IP address``, ``subnet mask``, ``MAC address`` and ``firmware model``."}},
    };
    // Aliases are kept out of this table: doc_text answers them from their own list and needs no
    // parameters or result for them.
    return k_rows;
}

// The older network names and the operation each refers the reader to.
constexpr const char* k_aliases[][2] = {
    {"Sys_getGateway", "Net_getGateway"},
    {"Sys_getIPAddrAndSubmask", "Net_getIPAddrAndSubmask"},
    {"Sys_getMACAddr", "Net_getMACAddr"},
    {"Sys_setIPAddrAndSubmask", "Net_setIPAddrAndSubmask"},
};

// Set before each line of the alias notice, and once more after its last line break, so the notice
// ends in the indent. The texts made from rows do not use it; doc_layout arranges those.
constexpr const char* k_indent = "        ";

// Puts the async remark inside the sentence, before its full stop: "Reboot connected ZEL device."
// becomes "Reboot connected ZEL device with async mode." A summary that does not end in a full
// stop comes back unchanged even for the async form, so new summaries need one.
std::string with_async(const char* summary, bool async) {
    std::string s = summary;
    // The empty test must come before back(), which is undefined on an empty string. Inserting at
    // size - 1 keeps the full stop last.
    if (async && !s.empty() && s.back() == '.') s.insert(s.size() - 1, " with async mode");
    return s;
}

}  // namespace

// Looks the name up among the aliases first and then among the rows, so an alias that was also
// given a row would still show only its notice. Both forms are looked up by the blocking name; a
// name that already ends in "_async" finds nothing.
std::string doc_text(const char* name, bool async) {
    for (const auto& a : k_aliases) {
        if (std::strcmp(a[0], name) != 0) continue;
        // The notice is complete as it stands and skips doc_layout. For "Sys_getGateway" it points
        // to Net_getGateway in the blocking form and to Net_getGateway_async in the async form, so
        // each reader is sent to the successor of the same kind.
        return std::string("\n") + k_indent + "Deprecated in v1.0.5. Will be removed in v1.2.0.\n" + k_indent +
               "Use ``" + a[1] + (async ? "_async" : "") + "`` instead.\n" + k_indent;
    }
    // A linear search with an exact, case-sensitive comparison of the whole name.
    for (const DocRow& r : rows()) {
        if (std::strcmp(r.op, name) != 0) continue;
        // A copy, because the row is shared and const: adding the time-out to the row itself would
        // leave it there for the async text and add it again on each call.
        std::vector<Item> params = r.params;
        // The time-out is listed last, and only for blocking operations outside the broadcast
        // group. Five characters are compared, so the whole prefix "Bcst_" counts:
        // "Bcst_checkMACAndReboot" gets no such entry, while "_setGateway" does. A new broadcast
        // operation must keep the prefix to be treated alike.
        if (!async && std::strncmp(name, "Bcst_", 5) != 0)
            params.push_back({"timeout", "int, optional", "Timeout in seconds, 3 by default."});
        // Only the summary and the parameter list depend on the form; the result entry is the same
        // in both.
        return doc_layout(with_async(r.summary, async), params, r.result);
    }
    // An operation without a row, such as Sys_setSlotMode, is no error: the caller gets an empty
    // text.
    return {};
}

}  // namespace vz::sys
