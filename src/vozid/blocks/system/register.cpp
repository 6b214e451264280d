// Registration of the ten system-service classes: the five coroutine classes, then their blocking twins.
#include "blocks/system/register.h"

#include <deque>
#include <string>

#include "blocks/system/docs.h"
#include "blocks/system/ops.h"

namespace vz {
namespace {

using namespace vz::sys;

// One operation of a block: its blocking name, its parameters between `self` and `timeout`, and its
// body; `async_name` only where the coroutine is not simply named `<name>_async`. A row with a plain
// `body` is the same plain method in both classes.
struct Row {
    const char* name;
    const char* params;
    OpBody op = nullptr;
    const char* async_name = nullptr;
    Body body = nullptr;
};

struct Block {
    const char* name;  // the blocking class; the coroutine class adds "_async"
    bool timeout;      // the blocking members take a last `timeout=3`
    std::vector<Row> rows;
};

const std::vector<Block>& blocks() {
    static const std::vector<Block> k_blocks = {
        {"SystemModule", true, {
            {"Sys_getDriverInfo", "", get_driver_info},
            {"Sys_getPinModeInPort", "port", get_pin_mode_in_port},
            {"Sys_getRTC", "", get_rtc},
            {"Sys_getSerialNumber", "", get_serial_number},
            {"Sys_reboot", "", reboot},
            {"Sys_rebootOnBootloader", "", reboot_on_bootloader},
            {"Sys_setRTC", "year, month, day, hour, minute, second", set_rtc},
            {"Sys_getMode", "slot", get_mode},
            {"Sys_setIdleMode", "slot", set_named_mode<0, false>},
            {"Sys_setDIMode", "slot", set_named_mode<1, false>},
            {"Sys_setDOMode", "slot", set_named_mode<2, false>},
            {"Sys_setDIOMode", "slot", set_named_mode<3, false>},
            {"Sys_setMotionMode", "slot", set_named_mode<4, true>},
            {"Sys_setAIOMode", "slot", set_named_mode<5, true>},
            {"Sys_setSwitchMode", "slot", set_named_mode<6, false>},
            {"Sys_setSlotMode", "slot, mode", set_slot_mode},
            {"_getEEPROMPage", "page_number", get_eeprom_page},
            {"_setEEPROMPage", "page_number, int_list", set_eeprom_page},
            {"_getEEPROMDevice", "device_number", get_eeprom_device},
            {"_setEEPROMByte", "page_number, byte_index, value", set_eeprom_byte},
            {"_getDriverInfo_dev", "mode", get_driver_info_dev},
            {"_setSerialNumber", "serial_num", set_serial_number},
            {"_resetFactory", "", reset_factory},
            {"_getThreads", "", get_threads},
        }},
        {"SystemAnalogModule", true, {
            {"Wifi_readAcceleration", "", wifi_read_acceleration, "Wifi_readAccleration_async"},
            {"Wifi_readBattery", "", wifi_read_battery},
            {"Wifi_readThermo", "", wifi_read_thermo},
        }},
        {"NetworkModule", true, {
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
        }},
        {"WifiModule", true, {
            {"Wifi_getWifiBandwidth", "", wifi_get_bandwidth},
            {"Wifi_getWifiConfiguration", "", wifi_get_configuration},
            {"Wifi_readRSSI", "", wifi_read_rssi},
            {"Wifi_setAP", "", wifi_set_ap},
            {"_setWifiBandwidth", "bandwidth", set_wifi_bandwidth},
            {"_setWifiConfiguration", "retry_wifi_times, ap_time", set_wifi_configuration},
        }},
        {"BroadcastModule", false, {
            {"Bcst_checkMACAndReboot", "mac_addr", bcst_check_mac_and_reboot},
            {"Bcst_checkMACAndSetIP", "ip_addr, mac_addr, subnet_mask='255.255.255.0'", bcst_check_mac_and_set_ip},
            {"Bcst_enumerateNetworkDevices", "", bcst_enumerate_network_devices},
            {"Bcst_enumerateUSBDevices", "", nullptr, nullptr, bcst_enumerate_usb_devices},
        }},
    };
    return k_blocks;
}

// Builds one class of a block; `texts` keeps the made-up names, signatures and docs alive meanwhile.
ClassDef class_of(const Block& b, bool async, std::deque<std::string>& texts) {
    auto keep = [&](std::string s) -> const char* {
        if (s.empty()) return nullptr;
        texts.push_back(std::move(s));
        return texts.back().c_str();
    };
    ClassDef cls{keep(std::string(b.name) + (async ? "_async" : "")), {async ? "Packet_async" : "Packet"},
                 nullptr, {}};
    for (const Row& r : b.rows) {
        std::string sig = std::string("self") + (*r.params ? ", " : "") + r.params;
        if (r.body) {
            cls.members.push_back({r.name, keep(sig), r.body});
            continue;
        }
        std::string name = async ? (r.async_name ? r.async_name : std::string(r.name) + "_async") : r.name;
        if (!async && b.timeout) sig += ", timeout=3";
        cls.members.push_back({keep(name), keep(sig), nullptr, r.op, async ? Kind::Coroutine : Kind::Method,
                               keep(doc_text(r.name, async))});
    }
    return cls;
}

}  // namespace

void bind_system_classes(py::dict ns) {
    std::deque<std::string> texts;
    for (bool async : {true, false})
        for (const Block& b : blocks()) def_class(ns, class_of(b, async, texts));
}

}  // namespace vz
