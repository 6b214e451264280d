"""Product-like boards for the serial-bus tests: an Ethernet device class combined with the system, I2C, SPI
and UART classes, pin maps handed over the way a product constructor hands them, connected to an emulator."""
import pytest

import vozid
from dio_board import FORMS, call, sent  # noqa: F401  (the same helpers as the digital I/O boards)

h = bytes.fromhex

UART_MAP = {1: [(0, 3), (0, 4)], 2: [(1, 2), (1, 3)]}
I2C_MAP = {1: [(2, 6), (2, 7)], 2: [(3, 0), (3, 1)]}
SPI_MAP = {1: [(2, 1), (2, 2), (2, 3)], 2: [(3, 3), (3, 4), (3, 5)]}
# Board name -> its maps; "Board" carries both SPI ports, "OneSPI" only port 2.
MAPS = {
    "Board": (UART_MAP, I2C_MAP, SPI_MAP),
    "OneSPI": (UART_MAP, I2C_MAP, {2: SPI_MAP[2]}),
}


def _board_class(name):
    bases = (vozid.ETHDevice, vozid.SystemModule_async, vozid.SystemModule, vozid.UARTModule_async,
             vozid.UARTModule, vozid.I2CModule_async, vozid.I2CModule, vozid.SPIModule_async, vozid.SPIModule)

    def __init__(self, maps=None):
        uart, i2c, spi = maps or MAPS[name]
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.UARTModule_async.__init__(self, uart)
        vozid.UARTModule.__init__(self, uart)
        vozid.I2CModule_async.__init__(self, i2c)
        vozid.I2CModule.__init__(self, i2c)
        vozid.SPIModule_async.__init__(self, spi)
        vozid.SPIModule.__init__(self, spi)

    def close(self, verbose=True):
        # A product's close frees the UART reception after the transport.
        vozid.ETHDevice.close(self, verbose=verbose)
        self._UART_free()

    return type(name, bases, {"__init__": __init__, "close": close})


CLASSES = {name: _board_class(name) for name in MAPS}


@pytest.fixture
def make_board(make_emulator):
    """make_board(name="Board") -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(name="Board", maps=None):
        emu = make_emulator("CorraK")
        board = CLASSES[name](maps)
        boards.append(board)
        board.connect(emu.ip, emu.cmd_port, verbose=False)
        emu.clear_log()
        return board, emu

    yield make
    for b in boards:
        b.close(verbose=False)


def exchange(board, emu, form, name, args, replies):
    """Call `name` with these reply payloads (hex texts) scripted per command; the result and the requests."""
    for cmd, payloads in replies.items():
        emu.script(cmd, *map(h, payloads))
    return call(board, form, name, *args), sent(emu)


def refused(board, emu, form, name, args, error):
    """The call raises `error` and sends nothing."""
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


def role_query(dport):
    return (vozid.GET_PIN_MODE_OF_SLOT, bytes((dport,)))


