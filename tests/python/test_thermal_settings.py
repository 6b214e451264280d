"""Temperature channel settings: offsets (written, read, saved, loaded), the noise filter, sensor types and
over-sampling, and the cold junction, in both forms."""
import math

import pytest

import vozid
from boards import expect_exchange
from thermal_board import FORMS, call, make_board, sent  # noqa: F401

E = vozid
h = bytes.fromhex

# (board, operation, arguments, scripted reply or None, requests, result)
EXCHANGES = [
    ("TalloE", "_Thermal_writeOffset", (1, 0, 1.5), None, [(74, h("01 00 3FC00000"))], 0),
    ("TalloE", "_Thermal_writeOffset", (1, 1, -2.25), None, [(74, h("01 01 C0100000"))], 0),
    ("TalloJ", "_Thermal_writeOffset", (2, 0, 2), None, [(74, h("02 00 40000000"))], 0),
    ("CorraZ", "_Thermal_saveOffset", (1, 6, 0.1), None, [(77, h("01 06 3DCCCCCD"))], 0),
    ("TalloE", "_Thermal_saveOffset", (1, 0, True), None, [(77, h("01 00 3F800000"))], 0),
    ("TalloE", "_Thermal_readOffset", (1, 0), h("00 00 41C8FCB9 77"), [(73, h("01 00"))], 25.123399734497070),
    ("TalloJ", "_Thermal_loadOffset", (2, 1), h("00 00 41C8FCB9"), [(76, h("02 01"))], 25.123399734497070),
    ("TalloE", "_Thermal_setNoiseFilter", (1, 0, 1), None, [(68, h("01 00 01"))], 0),
    ("TalloE", "_Thermal_setNoiseFilter", (1, 0, 0), h("00 00 38"), [(68, h("01 00 00"))], 56),
    ("TalloE", "Thermal_setType", (1, 0, 3), None, [(70, h("01 00 03"))], 0),
    ("TalloE", "Thermal_setType", (1, 0, 2), None, [(70, h("01 00 02"))], 0),
    ("TalloJ", "Thermal_setType", (1, 0, 1), None, [(70, h("01 00 01"))], 0),
    ("CorraZ", "Thermal_setType", (1, 6, 7), h("00 00 03 00"), [(70, h("01 06 07"))], 3),
    ("TalloE", "Thermal_setOverSampling", (1, 0, 4), None, [(69, h("01 00 04"))], 0),
    ("TalloE", "_Thermal_readJunction", (1, 0), h("00 00 41C8CCCD"), [(65, h("01 00"))], 25.100000381469727),
    ("TalloE", "_Thermal_setJunctionOn", (1, 0, True), None, [(72, h("01 00 01"))], 0),
    ("TalloE", "_Thermal_setJunctionOn", (1, 1, False), None, [(72, h("01 01 00"))], 0),
    ("TalloE", "_Thermal_writeJunction", (1, 0, 25), None, [(75, h("01 00 41C80000"))], 0),
    ("TalloE", "_Thermal_writeJunction", (1, 0, 25.1), None, [(75, h("01 00 41C8CCCD"))], 0),
    ("TalloE", "_Thermal_writeJunction", (1, 0, True), None, [(75, h("01 00 3F800000"))], 0),
    ("CorraZ", "_Thermal_writeJunction", (1, 6, 1e39), None, [(75, h("01 06 7F800000"))], 0),
    ("CorraZ", "_Thermal_writeJunction", (1, 0, -1e39), h("00 00 38"), [(75, h("01 00 FF800000"))], 56),
    ("CorraZ", "_Thermal_writeJunction", (1, 0, math.nan), None, [(75, h("01 00 7FC00000"))], 0),
]


@FORMS
@pytest.mark.parametrize("board_name, name, args, reply, requests, result", EXCHANGES,
                         ids=[f"{c[0]}-{c[1]}" for c in EXCHANGES])
def test_exchange(form, board_name, name, args, reply, requests, result, make_board):
    board, emu = make_board(board_name)
    expect_exchange(lambda: call(board, form, name, *args), emu, reply, requests, result)


@FORMS
@pytest.mark.parametrize("board_name, name, args, error", [
    ("TalloE", "_Thermal_writeOffset", (1, 0, "1.5"), E.InputTypeNotCorrectError),
    ("TalloE", "_Thermal_saveOffset", (1, 2, "x"), E.ThermalChipSelectNotAvaliableError),
    ("TalloE", "_Thermal_readOffset", (0, 0), E.ThermalPortNotAvaliableError),
    ("TalloE", "_Thermal_setNoiseFilter", (1, 0, 2), E.ThermalModeNotVaildError),
    ("TalloE", "_Thermal_setNoiseFilter", (1, 0, 1.0), E.InputTypeNotCorrectError),
    ("TalloJ", "Thermal_setType", (1, 0, 2), E.ThermalTypeNotVaildError),
    ("TalloE", "Thermal_setType", (1, 0, 8), E.ThermalTypeNotVaildError),
    ("TalloE", "Thermal_setType", (1, 0, 3.0), E.InputTypeNotCorrectError),
    ("TalloJ", "Thermal_setType", (1, 0, "1"), E.InputTypeNotCorrectError),
    ("TalloE", "Thermal_setType", (5, 0, 99), E.ThermalPortNotAvaliableError),
    ("TalloJ", "Thermal_setType", (1, 2, 0), E.ThermalChipSelectNotAvaliableError),
    ("TalloE", "Thermal_setOverSampling", (1, 0, 5), E.ThermalModeNotVaildError),
    ("TalloE", "Thermal_setOverSampling", (1, 0, 2.0), E.InputTypeNotCorrectError),
    ("TalloE", "_Thermal_setJunctionOn", (1, 0, 1), E.InputTypeNotCorrectError),
    ("TalloE", "_Thermal_setJunctionOn", (1, 2, 1), E.ThermalChipSelectNotAvaliableError),
    ("TalloE", "_Thermal_writeJunction", (1, 0, "25"), E.InputTypeNotCorrectError),
    ("CorraZ", "_Thermal_readJunction", (1, 7), E.ThermalChipSelectNotAvaliableError),
])
def test_argument_errors_send_nothing(form, board_name, name, args, error, make_board):
    board, emu = make_board(board_name)
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@FORMS
def test_settings_reach_the_device(form, make_board):
    board, emu = make_board("TalloE")
    channel = emu.state.thermal.channel(1, 1)
    channel.temperature = 20.0
    assert call(board, form, "_Thermal_writeOffset", 1, 1, 0.5) == 0
    assert call(board, form, "_Thermal_readOffset", 1, 1) == 0.5
    assert call(board, form, "Thermal_readSensor", 1, 1) == 20.5
    assert call(board, form, "_Thermal_saveOffset", 1, 1, -1.25) == 0
    assert call(board, form, "_Thermal_loadOffset", 1, 1) == -1.25
    assert call(board, form, "Thermal_setType", 1, 1, type_=5) == 0
    assert call(board, form, "Thermal_setOverSampling", 1, 1, mode=2) == 0
    assert call(board, form, "_Thermal_setNoiseFilter", 1, 1, 1) == 0
    assert call(board, form, "_Thermal_writeJunction", 1, 1, temperature=-3.5) == 0
    assert call(board, form, "_Thermal_readJunction", 1, 1) == -3.5
    assert call(board, form, "_Thermal_setJunctionOn", 1, 1, False) == 0
    assert (channel.type, channel.over_sampling, channel.noise_filter, channel.junction_on) == (5, 2, 1, False)
    channel.status = 1    # the junction switch answers with the channel status: open circuit
    assert call(board, form, "_Thermal_setJunctionOn", 1, 1, True) == 1
    with pytest.raises(TypeError):
        call(board, form, "Thermal_setType", 1, 1, type=5)
