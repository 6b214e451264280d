"""System block: identity, service commands, pin roles, clock, slot modes, network and Wi-Fi settings,
on-board sensors, EEPROM, and the discovery answers."""

import datetime
import struct
import time

from .. import codes as C
from ..firmware import PRODUCTS, block_state, command

OK = 0
# Firmware status codes the handlers answer with.
ERR_ENABLE = 10
ERR_PIN_INDEX = 11
ERR_RTC = 20
ERR_EEPROM = 40
ERR_TCP = 71
ERR_PARSER = 80


def _text(s):
    return s.encode("utf-8")


def ip_bytes(text):
    return bytes(int(x) for x in text.split("."))


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


@command(C.GET_DRIVER_INFO)
def get_driver_info(st, payload):
    selector = payload[0] if payload else 0
    if selector == 0:
        return _text(f"{st.model}_{st.mode}_{st.firmware_version}") + b"\x00"
    # Other selectors are developer reports; the text names the selector so tests can tell them apart.
    return _text(f"{st.model} info {selector}") + b"\x00"


@command(C.GET_SERIAL_NUMBER)
def get_serial_number(st, payload):
    return _text(st.serial)[:8].ljust(8, b"\x00")


@command(C.GET_THREADS)
def get_threads(st, payload):
    return _text(st.threads_text) + b"\x00"


@command(C.SET_SERIAL_NUMBER, status_index=0)
def set_serial_number(st, payload):
    st.serial = bytes(payload).decode("latin-1")
    return bytes((OK,))


@command(C.REBOOT, status_index=0)
def reboot(st, payload):
    st.reboots += 1
    return bytes((OK,))


@command(C.REBOOT_ON_BOOTLOADER, status_index=0)
def reboot_on_bootloader(st, payload):
    st.bootloader_reboots += 1
    return bytes((OK,))


@command(C.RESET_FACTORY, status_index=0)
def reset_factory(st, payload):
    st.factory_resets += 1
    return bytes((OK,))


# Discovery answers travel over UDP: byte 0 is 1 (a device's answer, not a host request).

@command(C.GET_DEVICE_INFO)
def get_device_info(st, payload):
    return (b"\x01" + ip_bytes(st.ip) + ip_bytes(st.mask) + mac_bytes(st.mac)
            + _text(st.model) + b"\x00")


def _addressed(st, payload):
    return len(payload) >= 7 and payload[-6:] == mac_bytes(st.mac)


@command(C.CHECK_MAC_AND_SET_IP, status_index=2)
def check_mac_and_set_ip(st, payload):
    # Only the device whose MAC is named answers; the others stay silent.
    if len(payload) != 15 or not _addressed(st, payload):
        return None
    st.ip = ".".join(str(b) for b in payload[1:5])
    st.mask = ".".join(str(b) for b in payload[5:9])
    return bytes((1, C.CHECK_MAC_AND_SET_IP & 0xFF, OK)) + mac_bytes(st.mac)


@command(C.CHECK_MAC_AND_REBOOT, status_index=2)
def check_mac_and_reboot(st, payload):
    # 0, the command code, then the MAC address of the device to reboot.
    if len(payload) != 8 or payload[1] != C.CHECK_MAC_AND_REBOOT or not _addressed(st, payload):
        return None
    st.reboots += 1
    return bytes((1, C.CHECK_MAC_AND_REBOOT & 0xFF, OK)) + mac_bytes(st.mac)


# ---- pin roles, clock, slot modes ------------------------------------------------------------

PORT_PINS = 8       # pins of a digital port that nothing has configured yet
ROLE_IDLE = 1


@command(C.GET_PIN_MODE_OF_SLOT)
def get_pin_mode_of_slot(st, payload):
    port = payload[0]
    roles = st.pin_roles.get(port, [ROLE_IDLE] * PORT_PINS)
    packed = bytes((roles[i] & 0x0F) | ((roles[i + 1] & 0x0F) << 4 if i + 1 < len(roles) else 0)
                   for i in range(0, len(roles), 2))
    return bytes((port, len(roles))) + packed


def _is_wifi(st):
    return PRODUCTS.get(st.product, ("",))[0] == "wifi"


@command(C.GET_DATE_TIME)
def get_date_time(st, payload):
    t = time.gmtime(st.clock())
    return bytes((t.tm_year - 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec))


@command(C.SET_DATE_TIME, status_index=0)
def set_date_time(st, payload):
    if len(payload) != 6:
        return bytes((ERR_RTC,))
    year, month, day, hour, minute, second = payload
    # The Wi-Fi firmware takes the month counted from 0 but reports it counted from 1.
    if _is_wifi(st):
        month += 1
    try:
        target = datetime.datetime(1900 + year, month, day, hour, minute, second,
                                   tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return bytes((ERR_RTC,))
    st.clock_offset = target - time.time()
    return bytes((OK,))


class SlotState:
    """Mode code of each function slot; the slot product has four slots over eight ports."""

    PORTS = 8

    def __init__(self, st):
        self.modes = [0] * (self.PORTS // 2)


block_state("slots")(SlotState)


@command(C.GET_SLOT_MODE)
def get_slot_mode(st, payload):
    return bytes((SlotState.PORTS,)) + bytes(st.slots.modes)


@command(C.SET_SLOT_MODE, status_index=1)
def set_slot_mode(st, payload):
    index, mode = payload[0], payload[1]
    if index >= len(st.slots.modes):
        return bytes((index, ERR_PIN_INDEX))
    if mode > 6:
        return bytes((index, ERR_ENABLE))
    st.slots.modes[index] = mode
    return bytes((index, OK))


# ---- network settings --------------------------------------------------------------------------

@command(C.GET_IP)
def get_ip(st, payload):
    return ip_bytes(st.ip) + ip_bytes(st.mask)


@command(C.SET_IP, status_index=0)
def set_ip(st, payload):
    if len(payload) != 8:
        return bytes((ERR_TCP,))
    st.ip = ".".join(str(b) for b in payload[:4])
    st.mask = ".".join(str(b) for b in payload[4:])
    return bytes((OK,))


@command(C.GET_GATEWAY)
def get_gateway(st, payload):
    return ip_bytes(st.gateway)


@command(C.SET_GATEWAY, status_index=0)
def set_gateway(st, payload):
    if len(payload) != 4:
        return bytes((ERR_TCP,))
    st.gateway = ".".join(str(b) for b in payload)
    return bytes((OK,))


@command(C.GET_MAC)
def get_mac(st, payload):
    return mac_bytes(st.mac)


@command(C.SET_MAC, status_index=0)
def set_mac(st, payload):
    if len(payload) != 6:
        return bytes((ERR_TCP,))
    st.mac = ":".join("%02x" % b for b in payload)
    return bytes((OK,))


# ---- Wi-Fi settings and on-board sensors (the Wi-Fi products only) -------------------------------

class WifiState:
    def __init__(self, st):
        self.bandwidth = 1
        self.retry_times = 3
        self.ap_time = 60
        self.rssi = -60
        self.ap_mode = False
        self.acceleration = (0, 0, 16384)
        self.battery = 1300        # a third of the millivolts
        self.celsius = 25.0


block_state("wifi")(WifiState)


def wifi_only(fn):
    """Other products have neither the settings nor the sensors: they leave the request unanswered."""
    def handler(st, payload):
        return fn(st, payload) if _is_wifi(st) else None
    handler.__name__ = fn.__name__
    return handler


@command(C.GET_WIFI_BANDWIDTH)
@wifi_only
def get_wifi_bandwidth(st, payload):
    return bytes((st.wifi.bandwidth,))


@command(C.SET_WIFI_BANDWIDTH, status_index=0)
@wifi_only
def set_wifi_bandwidth(st, payload):
    if len(payload) != 1 or payload[0] not in (1, 2):
        return bytes((ERR_ENABLE,))
    st.wifi.bandwidth = payload[0]
    return bytes((OK,))


@command(C.GET_WIFI_CONFIGURATION)
@wifi_only
def get_wifi_configuration(st, payload):
    return struct.pack(">HH", st.wifi.retry_times, st.wifi.ap_time)


@command(C.SET_WIFI_CONFIGURATION, status_index=0)
@wifi_only
def set_wifi_configuration(st, payload):
    if len(payload) != 4:
        return bytes((ERR_PARSER,))
    st.wifi.retry_times, st.wifi.ap_time = struct.unpack(">HH", payload)
    return bytes((OK,))


@command(C.GET_RSSI)
@wifi_only
def get_rssi(st, payload):
    return bytes((256 + st.wifi.rssi,))


@command(C.SET_AP, status_index=0)
@wifi_only
def set_ap(st, payload):
    st.wifi.ap_mode = True
    return bytes((OK,))


@command(C.READ_ACCELERATION)
@wifi_only
def read_acceleration(st, payload):
    return struct.pack(">HHH", *st.wifi.acceleration)


@command(C.GET_BATTERY)
@wifi_only
def get_battery(st, payload):
    return struct.pack(">H", st.wifi.battery)


@command(C.GET_THERMOMETER)
@wifi_only
def get_thermometer(st, payload):
    return struct.pack(">h", round(st.wifi.celsius * 128))


# ---- EEPROM ------------------------------------------------------------------------------------

class EepromState:
    PAGE_SIZE = 16
    PAGES = 8

    def __init__(self, st):
        self.pages = [bytearray(self.PAGE_SIZE) for _ in range(self.PAGES)]
        # Device 0 reports its identity block.
        self.devices = {0: bytes((0x24, 0x01)) + st.serial.encode("ascii", "replace")[:8]}


block_state("eeprom")(EepromState)


@command(C.GET_EEPROM_PAGE)
def get_eeprom_page(st, payload):
    page = payload[0]
    return bytes(st.eeprom.pages[page]) if page < len(st.eeprom.pages) else b""


@command(C.SET_EEPROM_PAGE, status_index=0)
def set_eeprom_page(st, payload):
    page, data = payload[0], payload[1:]
    if page >= len(st.eeprom.pages) or len(data) > EepromState.PAGE_SIZE:
        return bytes((ERR_EEPROM,))
    st.eeprom.pages[page][:len(data)] = data
    return bytes((OK,))


@command(C.GET_EEPROM_DEVICE)
def get_eeprom_device(st, payload):
    return st.eeprom.devices.get(payload[0], b"")


@command(C.SET_EEPROM_BYTE, status_index=0)
def set_eeprom_byte(st, payload):
    if len(payload) != 3:
        return bytes((ERR_EEPROM,))
    page, index, value = payload
    if page >= len(st.eeprom.pages) or index >= EepromState.PAGE_SIZE:
        return bytes((ERR_EEPROM,))
    st.eeprom.pages[page][index] = value
    return bytes((OK,))
