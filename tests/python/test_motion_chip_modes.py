"""Chip mode and setting writes: axis-less interpolation parameters, GPIO, NOP, mode words, PIO signals and
synchronous-action settings, in both forms."""
import pytest

import vozid
from chip_board import FORMS, call, make_chip, payloads  # noqa: F401

# (operation, arguments, request payload)
INTERPOLATION_GPIO_NOP = [
    ("_Motion_setMaxInterpolationPoint", (0, 1000), "00 19 00 00 00 03 E8"),
    ("_Motion_setHelicalRotationNumber", (0, 3), "00 1A 00 00 00 00 03"),
    ("_Motion_setHelicalCalculation", (1, 70000), "01 1B 00 00 01 11 70"),
    ("_Motion_setGPIOValue", (0, 1, 1, 1), "00 1C 02 00 00 01 01"),
    ("_Motion_setGPIOValue", (0, 1, 1, 0), "00 1C 02 00 00 01 00"),
    ("_Motion_NOP", (0, 2), "00 1F 04 00 00 00 00"),
    ("_Motion_NOP", (1, 3), "01 1F 08 00 00 00 00"),
]
MODE_WORDS = [
    ("_Motion_setMultiPurposeMode", (1, 3, 8), "01 20 08 00 00 00 08"),
    ("_Motion_setPIOSignal1", (0, 15, 5), "00 21 0F 00 00 55 05"),
    ("_Motion_setPIOSignal1", (0, 3, 65535), "00 21 03 00 00 55 05"),   # a mask; the word is the chip's own
    ("_Motion_setPIOSignal1", (0, 15, "any"), "00 21 0F 00 00 55 05"),
    ("_Motion_setPIOSignal2", (0, 0, 0x0C00), "00 22 01 00 00 0C 00"),
]
SEARCH_FILTER_INTERPOLATION = [
    ("_Motion_setAutoHomeSearchMode1", (0, 2, 258), "00 23 04 00 00 01 02"),
    ("_Motion_setAutoHomeSearchMode2", (1, 0, 6), "01 24 01 00 00 00 06"),
    ("_Motion_setInputSignalFilterMode", (0, 3, 65535), "00 25 08 00 00 FF FF"),
    ("_Motion_setInterpolationMode", (0, 67), "00 2A 00 00 00 00 43"),
    ("_Motion_setInterpolationMode", (0, 335), "00 2A 00 00 00 01 4F"),
]
SYNC_SETTINGS = [
    ("_Motion_setSYNCAction0", (1, 0, 369), "01 26 01 00 00 01 71"),
    ("_Motion_setSYNCAction1", (0, 3, 230), "00 27 08 00 00 00 E6"),
    ("_Motion_setSYNCAction2", (0, 1, 0xFFFF), "00 28 02 00 00 FF FF"),
    ("_Motion_setSYNCAction3", (0, 2, 107), "00 29 04 00 00 00 6B"),
    ("_Motion_setSYNCAction3", (0, 2, 0), "00 29 04 00 00 00 00"),
]


@FORMS
@pytest.mark.parametrize("table", [INTERPOLATION_GPIO_NOP, MODE_WORDS, SEARCH_FILTER_INTERPOLATION, SYNC_SETTINGS],
                         ids=["interpolation-gpio-nop", "mode-words", "search-filter-interpolation", "sync"])
def test_request_bytes_and_status(form, table, make_chip):
    board, emu = make_chip()
    for name, args, payload in table:
        assert call(board, form, name, *args) == 0
    assert payloads(emu) == [p for _, _, p in table]


@FORMS
@pytest.mark.parametrize("name, args", [("_Motion_setGPIOValue", (0, 1, 256, 1)), ("_Motion_setGPIOValue", (0, 1, 1, -1)),
                                        ("_Motion_setPIOSignal1", (0, 256, 5)), ("_Motion_setMultiPurposeMode",
                                                                                 ("x", 0, 5))])
def test_values_sent_as_they_stand_must_be_bytes(form, name, args, make_chip):
    board, emu = make_chip()
    with pytest.raises((ValueError, TypeError)):
        call(board, form, name, *args)
    assert payloads(emu) == []


@FORMS
@pytest.mark.parametrize("name, args", [("_Motion_setInterpolationMode", (0, 67)), ("_Motion_setPIOSignal2", (0, 1, 3)),
                                        ("_Motion_setSYNCAction1", (0, 3, 214)), ("_Motion_NOP", (0, 0))])
def test_firmware_status_is_returned(form, name, args, make_chip):
    board, emu = make_chip()
    emu.status(vozid.MOTION, 54)
    assert call(board, form, name, *args) == -7019


def test_positional_timeout_of_an_axis_less_write(make_chip):
    board, emu = make_chip()
    assert board._Motion_setInterpolationMode(0, 1, 67) == 0       # 67 is the time-out here
    assert payloads(emu) == ["00 2A 00 00 00 00 01"]


def test_the_chip_keeps_what_was_written(make_chip):
    board, emu = make_chip()
    board._Motion_setPIOSignal1(0, 15, 5)
    board._Motion_setGPIOValue(0, 2, 1, 1)
    board._Motion_setSYNCAction3(0, 2, 107)
    board._Motion_setInterpolationMode(0, 67)
    chip = emu.state.motion
    assert [chip.axis(0, n).modes["P1M"] for n in range(4)] == [0x5505] * 4
    assert (chip.axis(0, 2).gpio, chip.axis(0, 2).modes["S3M"], chip.port(0).ipm) == (1, 107, 67)
