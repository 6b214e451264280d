"""Argument checks and pin maps of the three serial buses, shared by both forms of every operation."""
import pytest

import vozid
from serial_board import CLASSES, I2C_MAP, SPI_MAP, UART_MAP

T = vozid.InputTypeNotCorrectError

# (check, value, True or the error it raises)
CASES = [
    ("_checkI2CPort", 1, True), ("_checkI2CPort", True, True), ("_checkI2CPort", 2, True),
    ("_checkI2CPort", 1.0, T), ("_checkI2CPort", 0, vozid.I2CPortNotAvaliableError),
    ("_checkI2CPort", 3, vozid.I2CPortNotAvaliableError),
    ("_checkI2CClockRate", 0, True), ("_checkI2CClockRate", 3, True),
    ("_checkI2CClockRate", 4, vozid.I2CClockNotSupportError), ("_checkI2CClockRate", -1, vozid.I2CClockNotSupportError),
    ("_checkI2CClockRate", "1", T),
    ("_checkI2CAddressSize", 1, True), ("_checkI2CAddressSize", 2, vozid.I2CAddressSizeNotVaildError),
    ("_checkSPIPort", 2, True), ("_checkSPIPort", "2", T), ("_checkSPIPort", 3, vozid.SPIPortNotAvaliableError),
    ("_checkSPIDataSize", False, True), ("_checkSPIDataSize", 2, vozid.SPIDataSizeNotVaildError),
    ("_checkSPIFirstBit", 1, True), ("_checkSPIFirstBit", 2, vozid.SPIFirstBitNotVaildError),
    ("_checkSPIMode", 3, True), ("_checkSPIMode", 4, vozid.SPIModeNotVaildError),
    ("_checkSPIPrescaler", 2, True), ("_checkSPIPrescaler", 256, True),
    ("_checkSPIPrescaler", 1, vozid.SPIPrescalerNotVaildError), ("_checkSPIPrescaler", 3, vozid.SPIPrescalerNotVaildError),
    ("_checkSPIPrescaler", 512, vozid.SPIPrescalerNotVaildError), ("_checkSPIPrescaler", 2.0, T),
    ("_checkUARTPort", 1, True), ("_checkUARTPort", [1], T), ("_checkUARTPort", 0, vozid.UARTPortNotAvaliableError),
    ("_checkUARTBaudRate", 400000, True), ("_checkUARTBaudRate", 0, True), ("_checkUARTBaudRate", -9600, True),
    ("_checkUARTBaudRate", 400001, vozid.UARTBaudRateNotSupportError), ("_checkUARTBaudRate", 9600.0, T),
    ("_checkUARTDataBit", 1, True), ("_checkUARTDataBit", 2, vozid.UARTDataBitNotSupportError),
    ("_checkUARTNumStopBitMode", 3, True), ("_checkUARTNumStopBitMode", 4, vozid.UARTStopBitNotSupportError),
    ("_checkUARTParityMode", 1, True), ("_checkUARTParityMode", 4, vozid.UARTParityNotSupportError),
    ("_checkUARTDataLength", "x" * 50, True), ("_checkUARTDataLength", ["x"] * 50, True),
    ("_checkUARTDataLength", "", True), ("_checkUARTDataLength", [], True),
    ("_checkUARTDataLength", "x" * 51, vozid.UARTExceedMaxLengthError),
    ("_checkUARTDataLength", [1] * 51, vozid.UARTExceedMaxLengthError),
    ("_checkUARTDataLength", ("x",), T), ("_checkUARTDataLength", b"x", T),
]


@pytest.fixture
def board():
    b = CLASSES["Board"]()
    yield b
    b.close(verbose=False)


@pytest.mark.parametrize("check, value, outcome", CASES)
def test_checks(board, check, value, outcome):
    if outcome is True:
        assert getattr(board, check)(value) is True
    else:
        with pytest.raises(outcome) as e:
            getattr(board, check)(value)
        assert type(e.value) is outcome and e.value.msg == outcome().msg


def test_port_check_follows_the_products_map():
    b = CLASSES["OneSPI"]()
    try:
        with pytest.raises(vozid.SPIPortNotAvaliableError):
            b._checkSPIPort(1)
        assert b._checkSPIPort(2) is True
    finally:
        b.close(verbose=False)


@pytest.mark.parametrize("bus, attr, the_map", [("I2C", "I2C_dict", I2C_MAP), ("SPI", "SPI_dict", SPI_MAP),
                                                ("UART", "uart_dict", UART_MAP)])
def test_pin_maps_are_the_live_objects(board, bus, attr, the_map):
    m = getattr(board, f"{bus}_getPinMap")()
    assert m is getattr(board, attr) and m == the_map
    assert getattr(board, f"_{bus}_getPinMapPort")(1) == [the_map[1][0][0]]
    m[7] = [(5, 1), (4, 0), (5, 2)]
    try:
        assert getattr(board, f"_check{bus}Port")(7) is True
        assert getattr(board, f"_{bus}_getPinMapPort")(7) == [4, 5]
    finally:
        del m[7]


def test_constructors_store_the_very_map():
    maps = ({1: [(0, 3)]}, {1: [(2, 6)]}, {2: [(3, 3)]})
    b = CLASSES["Board"](maps)
    try:
        assert (b.uart_dict, b.I2C_dict, b.SPI_dict) == maps
        assert b.uart_dict is maps[0] and b.I2C_dict is maps[1] and b.SPI_dict is maps[2]
        assert b.UART_getPinMap() is maps[0]
    finally:
        b.close(verbose=False)
