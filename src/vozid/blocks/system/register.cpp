// Registration of the ten system-service classes: the five coroutine classes, then their blocking twins.
#include "blocks/system/register.h"

#include <deque>
#include <string>

#include "blocks/system/docs.h"
#include "blocks/system/ops.h"
#include "module/block.h"

namespace vz {
namespace {

using namespace vz::sys;

// The slot modes that have an operation of their own; motion and AIO exist on three slots of the slot
// product only.
const NamedMode k_modes[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}, {5, true}, {6, false}};

// Each row ties a method name and its parameter text to an operation, which fetches its arguments
// by those same parameter names, so a rename must be made on both sides. The seven named-mode rows
// share set_named_mode and differ only in the k_modes entry they point at: Sys_setMotionMode
// passes &k_modes[4], that is code 4 with the slot check on. Reordering k_modes without changing
// these indices would send the wrong mode.
const Row k_system[] = {
    {"Sys_getDriverInfo", "", get_driver_info},
    {"Sys_getPinModeInPort", "port", get_pin_mode_in_port},
    {"Sys_getRTC", "", get_rtc},
    {"Sys_getSerialNumber", "", get_serial_number},
    {"Sys_reboot", "", reboot},
    {"Sys_rebootOnBootloader", "", reboot_on_bootloader},
    {"Sys_setRTC", "year, month, day, hour, minute, second", set_rtc},
    {"Sys_getMode", "slot", get_mode},
    {"Sys_setIdleMode", "slot", set_named_mode, &k_modes[0]},
    {"Sys_setDIMode", "slot", set_named_mode, &k_modes[1]},
    {"Sys_setDOMode", "slot", set_named_mode, &k_modes[2]},
    {"Sys_setDIOMode", "slot", set_named_mode, &k_modes[3]},
    {"Sys_setMotionMode", "slot", set_named_mode, &k_modes[4]},
    {"Sys_setAIOMode", "slot", set_named_mode, &k_modes[5]},
    {"Sys_setSwitchMode", "slot", set_named_mode, &k_modes[6]},
    {"Sys_setSlotMode", "slot, mode", set_slot_mode},
    {"_getEEPROMPage", "page_number", get_eeprom_page},
    {"_setEEPROMPage", "page_number, int_list", set_eeprom_page},
    {"_getEEPROMDevice", "device_number", get_eeprom_device},
    {"_setEEPROMByte", "page_number, byte_index, value", set_eeprom_byte},
    {"_getDriverInfo_dev", "mode", get_driver_info_dev},
    {"_setSerialNumber", "serial_num", set_serial_number},
    {"_resetFactory", "", reset_factory},
    {"_getThreads", "", get_threads},
};

// The acceleration row gives its coroutine name in full, because that spelling differs from the
// blocking name by more than the suffix and cannot be derived from it.
const Row k_system_analog[] = {
    {.name = "Wifi_readAcceleration", .op = wifi_read_acceleration, .async_name = "Wifi_readAccleration_async"},
    {"Wifi_readBattery", "", wifi_read_battery},
    {"Wifi_readThermo", "", wifi_read_thermo},
};

// The mask default is part of the parameter text of both address setters, so it has to be changed
// in both rows to stay the same for the Net_ and Sys_ forms.
const Row k_network[] = {
    {"Net_getGateway", "", net_get_gateway},
    {"Net_getIPAddrAndSubmask", "", net_get_ip_and_mask},
    {"Net_getMACAddr", "", net_get_mac},
    {"Net_setIPAddrAndSubmask", "ip_addr, subnet_mask='255.255.255.0'", net_set_ip_and_mask},
    {"Sys_getGateway", "", sys_get_gateway},
    {"Sys_getIPAddrAndSubmask", "", sys_get_ip_and_mask},
    {"Sys_getMACAddr", "", sys_get_mac},
    {"Sys_setIPAddrAndSubmask", "ip_addr, subnet_mask='255.255.255.0'", sys_set_ip_and_mask},
    {"_setGateway", "gateway", set_gateway},
    {"_setMACAddr", "mac_addr", set_mac},
};

// The parameter names bandwidth, retry_wifi_times and ap_time are the keys the setters pass to
// c.arg, so they must match letter for letter.
const Row k_wifi[] = {
    {"Wifi_getWifiBandwidth", "", wifi_get_bandwidth},
    {"Wifi_getWifiConfiguration", "", wifi_get_configuration},
    {"Wifi_readRSSI", "", wifi_read_rssi},
    {"Wifi_setAP", "", wifi_set_ap},
    {"_setWifiBandwidth", "bandwidth", set_wifi_bandwidth},
    {"_setWifiConfiguration", "retry_wifi_times, ap_time", set_wifi_configuration},
};

// Broadcasts take no timeout.
const Row k_broadcast[] = {
    {.name = "Bcst_checkMACAndReboot", .params = "mac_addr", .op = bcst_check_mac_and_reboot, .flags = k_no_timeout},
    {.name = "Bcst_checkMACAndSetIP", .params = "ip_addr, mac_addr, subnet_mask='255.255.255.0'",
     .op = bcst_check_mac_and_set_ip, .flags = k_no_timeout},
    {.name = "Bcst_enumerateNetworkDevices", .op = bcst_enumerate_network_devices, .flags = k_no_timeout},
    plain("Bcst_enumerateUSBDevices", "", bcst_enumerate_usb_devices),
};

// The rows of one block with their docstrings, which differ between the two forms.
std::vector<Row> documented(std::span<const Row> rows, std::deque<std::string>& texts) {
    // Moves a text into the deque and returns a pointer to its characters, or null when there is
    // no text. The container matters: adding at the end of a deque leaves the existing strings
    // where they are, while a growing vector would move them and leave earlier pointers dangling.
    auto keep = [&](std::string s) { return s.empty() ? nullptr : texts.emplace_back(std::move(s)).c_str(); };
    // The tables are const and shared, so the docstring pointers are written into a copy of the
    // rows.
    std::vector<Row> out(rows.begin(), rows.end());
    for (Row& r : out) {
        // A row that already has a body keeps the documentation it came with; only rows run as
        // operations get the two texts.
        if (r.body) continue;
        // The flag selects the text: false for the blocking form, true for the coroutine form.
        // Both lookups go by r.name, even for a row that sets its own async_name.
        r.doc = keep(doc_text(r.name, false));
        r.async_doc = keep(doc_text(r.name, true));
    }
    return out;
}

}  // namespace

// Documents each of the five tables once and registers it twice, so a row added to a table appears
// in both the coroutine class and its blocking twin.
void bind_system_classes(py::dict ns) {
    // The rows hold bare pointers into these strings, so the deque has to live until
    // register_classes has returned.
    std::deque<std::string> texts;  // the function objects copy what they keep
    const std::vector<Row> system = documented(k_system, texts), analog = documented(k_system_analog, texts),
                           network = documented(k_network, texts), wifi = documented(k_wifi, texts),
                           bcst = documented(k_broadcast, texts);
    // Base classes are given by name: the coroutine classes build on Packet_async, the blocking
    // ones on Packet. The Form value, not the table, decides which kind of method a row becomes.
    register_classes(ns, {
        {"SystemModule_async", {"Packet_async"}, nullptr, Form::Async, {system}},
        {"SystemAnalogModule_async", {"Packet_async"}, nullptr, Form::Async, {analog}},
        {"NetworkModule_async", {"Packet_async"}, nullptr, Form::Async, {network}},
        {"WifiModule_async", {"Packet_async"}, nullptr, Form::Async, {wifi}},
        {"BroadcastModule_async", {"Packet_async"}, nullptr, Form::Async, {bcst}},
        {"SystemModule", {"Packet"}, nullptr, Form::Blocking, {system}},
        {"SystemAnalogModule", {"Packet"}, nullptr, Form::Blocking, {analog}},
        {"NetworkModule", {"Packet"}, nullptr, Form::Blocking, {network}},
        {"WifiModule", {"Packet"}, nullptr, Form::Blocking, {wifi}},
        {"BroadcastModule", {"Packet"}, nullptr, Form::Blocking, {bcst}},
    });
}

}  // namespace vz
