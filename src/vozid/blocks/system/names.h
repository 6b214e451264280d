// The module names the system-service operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::sys::nm {

// command codes
inline const Name CHECK_MAC_AND_REBOOT{"CHECK_MAC_AND_REBOOT"};
// Sent by broadcast with address, mask and MAC in one payload, so every listener gets the request
// and the answers are matched by MAC.
inline const Name CHECK_MAC_AND_SET_IP{"CHECK_MAC_AND_SET_IP"};
inline const Name GET_BATTERY{"GET_BATTERY"};
inline const Name GET_DATE_TIME{"GET_DATE_TIME"};
// The discovery request, sent by broadcast; GET_DRIVER_INFO goes to the connected device through
// echo.
inline const Name GET_DEVICE_INFO{"GET_DEVICE_INFO"};
// Shared by two operations that differ in their payload byte: a fixed 0 or the caller's mode.
inline const Name GET_DRIVER_INFO{"GET_DRIVER_INFO"};
inline const Name GET_EEPROM_DEVICE{"GET_EEPROM_DEVICE"};
inline const Name GET_EEPROM_PAGE{"GET_EEPROM_PAGE"};
inline const Name GET_GATEWAY{"GET_GATEWAY"};
// One reply carries both the address and the subnet mask, and SET_IP likewise sends both together.
inline const Name GET_IP{"GET_IP"};
inline const Name GET_MAC{"GET_MAC"};
inline const Name GET_PIN_MODE_OF_SLOT{"GET_PIN_MODE_OF_SLOT"};
inline const Name GET_RSSI{"GET_RSSI"};
inline const Name GET_SERIAL_NUMBER{"GET_SERIAL_NUMBER"};
inline const Name GET_SLOT_MODE{"GET_SLOT_MODE"};
inline const Name GET_THERMOMETER{"GET_THERMOMETER"};
inline const Name GET_THREADS{"GET_THREADS"};
inline const Name GET_WIFI_BANDWIDTH{"GET_WIFI_BANDWIDTH"};
inline const Name GET_WIFI_CONFIGURATION{"GET_WIFI_CONFIGURATION"};
inline const Name READ_ACCELERATION{"READ_ACCELERATION"};
// The value of this code is also sent as the payload, as is that of REBOOT_ON_BOOTLOADER.
inline const Name REBOOT{"REBOOT"};
inline const Name REBOOT_ON_BOOTLOADER{"REBOOT_ON_BOOTLOADER"};
inline const Name RESET_FACTORY{"RESET_FACTORY"};
inline const Name SET_AP{"SET_AP"};
inline const Name SET_DATE_TIME{"SET_DATE_TIME"};
inline const Name SET_EEPROM_BYTE{"SET_EEPROM_BYTE"};
inline const Name SET_EEPROM_PAGE{"SET_EEPROM_PAGE"};
inline const Name SET_GATEWAY{"SET_GATEWAY"};
inline const Name SET_IP{"SET_IP"};
inline const Name SET_MAC{"SET_MAC"};
inline const Name SET_SERIAL_NUMBER{"SET_SERIAL_NUMBER"};
inline const Name SET_SLOT_MODE{"SET_SLOT_MODE"};
inline const Name SET_WIFI_BANDWIDTH{"SET_WIFI_BANDWIDTH"};
inline const Name SET_WIFI_CONFIGURATION{"SET_WIFI_CONFIGURATION"};

// the module's checks and conversions
inline const Name changeToTizoPort{"changeToTizoPort"};
inline const Name checkInputType{"checkInputType"};
inline const Name convert2U8ToI16{"convert2U8ToI16"};
inline const Name convert2U8ToU16{"convert2U8ToU16"};
// The result is handed to list.extend, so a replacement must return an iterable of single byte
// values.
inline const Name convertIPAddrTo4U8{"convertIPAddrTo4U8"};
// Reached through mac_bytes, which has counted the six fields before this is called.
inline const Name convertMACAddrTo6U8{"convertMACAddrTo6U8"};
inline const Name convertStrToU8List{"convertStrToU8List"};
inline const Name convertU16To2U8{"convertU16To2U8"};

// The names marked as errors are exception classes of the module. This one is raised by mac_bytes.
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
// The broadcast operations do not raise this one: they create an instance and return its code when
// the addressed device has not answered.
inline const Name ReceivePacketTimeoutError{"ReceivePacketTimeoutError", Name::error};
inline const Name TizoPortNotAvaliableError{"TizoPortNotAvaliableError", Name::error};

// called through self, so a script's override is honoured
inline const Name Net_getGateway{"Net_getGateway", Name::method};
// Called by the older Sys_ name, as are the other Net_ methods here, so their parameter names are
// part of what an override has to keep.
inline const Name Net_getIPAddrAndSubmask{"Net_getIPAddrAndSubmask", Name::method};
inline const Name Net_getMACAddr{"Net_getMACAddr", Name::method};
inline const Name Net_setIPAddrAndSubmask{"Net_setIPAddrAndSubmask", Name::method};
inline const Name Sys_setSlotMode{"Sys_setSlotMode", Name::method};

}  // namespace vz::sys::nm
