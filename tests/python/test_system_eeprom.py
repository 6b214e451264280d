"""EEPROM service access, both forms, against the emulator."""
import pytest

import vozid
from system_kit import call, connected, exchange, form  # noqa: F401

C = vozid

EEPROM_CASES = [
    # operation, arguments, command, request payload, reply (None: the firmware model), result
    ("_getEEPROMPage", (1,), "GET_EEPROM_PAGE", [1], [40, 1, 2], [40, 1, 2]),
    ("_getEEPROMPage", (1,), "GET_EEPROM_PAGE", [1], [], []),
    ("_getEEPROMPage", (3,), "GET_EEPROM_PAGE", [3], None, [0] * 16),
    ("_getEEPROMDevice", (0,), "GET_EEPROM_DEVICE", [0], [0, 0xFF], [0, 255]),
    ("_setEEPROMPage", (1, []), "SET_EEPROM_PAGE", [1], None, 0),
    ("_setEEPROMPage", (2, (1, 2, 3)), "SET_EEPROM_PAGE", [2, 1, 2, 3], None, 0),
    ("_setEEPROMPage", (2, list(range(17))), "SET_EEPROM_PAGE", [2] + list(range(17)), None, -7012),
    ("_setEEPROMByte", (1, 2, 255), "SET_EEPROM_BYTE", [1, 2, 255], None, 0),
    ("_setEEPROMByte", (1, 2, 255), "SET_EEPROM_BYTE", [1, 2, 255], [99, 0], -7028),
]


@pytest.mark.parametrize("name, args, cmd, sent_payload, reply, result", EEPROM_CASES)
def test_eeprom(connected, form, name, args, cmd, sent_payload, reply, result):
    emu, dev = connected("CorraK")
    got, sent = exchange(emu, dev, form, name, args, getattr(C, cmd), reply)
    assert got == result
    assert sent == [bytes(sent_payload)]


def test_writes_read_back(connected, form):
    emu, dev = connected("CorraK")
    assert call(dev, form, "_setEEPROMPage", 4, [9, 8, 7]) == 0
    assert call(dev, form, "_setEEPROMByte", 4, 5, 0xAB) == 0
    assert call(dev, form, "_getEEPROMPage", 4)[:6] == [9, 8, 7, 0, 0, 0xAB]


def test_page_write_needs_an_iterable(connected, form):
    emu, dev = connected("CorraK")
    emu.clear_log()
    with pytest.raises(TypeError):
        call(dev, form, "_setEEPROMPage", 1, 5)
    assert emu.requests() == []
