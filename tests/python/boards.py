"""What the product-like boards of the analog output and temperature tests share: the fixture that
connects one to an emulator, and the outcome of a check or of an exchange in a table row."""
import pytest

import vozid
from dio_board import sent


def board_fixture(classes, emulated, default):
    """A fixture make_board(name=default) -> (connected board of classes[name], its emulator of the
    product emulated(name)); the boards are closed at teardown."""
    @pytest.fixture
    def make_board(make_emulator):
        boards = []

        def make(name=default):
            emu = make_emulator(emulated(name))
            board = classes[name]()
            boards.append(board)
            board.connect(emu.ip, emu.cmd_port, verbose=False)
            emu.clear_log()
            return board, emu

        yield make
        for b in boards:
            b.close(verbose=False)

    return make_board


def expect(fn, outcome):
    """fn() gives True, or raises `outcome` with its own code and message."""
    if outcome is True:
        assert fn() is True
        return
    with pytest.raises(outcome) as err:
        fn()
    if issubclass(outcome, vozid.Error):
        assert (err.value.code, err.value.msg) == (outcome().code, outcome().msg)


def expect_exchange(run, emu, reply, requests, result):
    """run() answered by `reply` (None: the emulated firmware answers) gives `result`, of its type, after
    sending exactly `requests`."""
    if reply is not None:
        emu.script(requests[-1][0], reply)
    got = run()
    assert got == result and type(got) is type(result)
    assert sent(emu) == requests
