"""System block: identity, serial number, threads, reboots, factory reset, and the discovery answers."""

from .. import codes as C
from ..firmware import command

OK = 0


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
    # Accepts both forms: 0 + MAC, and 0 + the command byte + MAC.
    if len(payload) not in (7, 8) or not _addressed(st, payload):
        return None
    st.reboots += 1
    return bytes((1, C.CHECK_MAC_AND_REBOOT & 0xFF, OK)) + mac_bytes(st.mac)
