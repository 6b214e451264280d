// The system-service operations, each written once and registered in its blocking and async classes.
#pragma once
#include "module/op.h"

namespace vz::sys {

// info_ops.cpp
Op get_driver_info(Call& c);
Op get_driver_info_dev(Call& c);
Op get_serial_number(Call& c);
Op get_threads(Call& c);
Op set_serial_number(Call& c);
Op reboot(Call& c);
Op reboot_on_bootloader(Call& c);
Op reset_factory(Call& c);
// pin_roles.cpp
Op get_pin_mode_in_port(Call& c);
// rtc.cpp
Op get_rtc(Call& c);
Op set_rtc(Call& c);
// slots.cpp
Op get_mode(Call& c);
Op set_slot_mode(Call& c);
// One body for the mode setters; the row's data names the mode.
struct NamedMode {
    int code;           // the slot mode it sets
    bool slot_checked;  // only slots 1, 2 and 4 of the slot product have it
};
Op set_named_mode(Call& c);
// eeprom.cpp
Op get_eeprom_page(Call& c);
Op set_eeprom_page(Call& c);
Op get_eeprom_device(Call& c);
Op set_eeprom_byte(Call& c);
// sensors.cpp
Op wifi_read_acceleration(Call& c);
Op wifi_read_battery(Call& c);
Op wifi_read_thermo(Call& c);
// network.cpp
Op net_get_ip_and_mask(Call& c);
Op net_get_gateway(Call& c);
Op net_get_mac(Call& c);
Op net_set_ip_and_mask(Call& c);
Op set_gateway(Call& c);
Op set_mac(Call& c);
Op sys_get_ip_and_mask(Call& c);
Op sys_get_gateway(Call& c);
Op sys_get_mac(Call& c);
Op sys_set_ip_and_mask(Call& c);
// wifi.cpp
Op wifi_get_bandwidth(Call& c);
Op wifi_get_configuration(Call& c);
Op wifi_read_rssi(Call& c);
Op wifi_set_ap(Call& c);
Op set_wifi_bandwidth(Call& c);
Op set_wifi_configuration(Call& c);
// broadcast.cpp
Op bcst_enumerate_network_devices(Call& c);
Op bcst_check_mac_and_set_ip(Call& c);
Op bcst_check_mac_and_reboot(Call& c);
py::object bcst_enumerate_usb_devices(Args& a);

}  // namespace vz::sys
