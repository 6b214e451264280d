"""The checks class of the digital I/O block: pin maps, port and pin checks, pin-argument conversions."""
import pytest

import vozid
from dio_board import make_board

E = vozid


@pytest.fixture
def corra_m(make_board):
    return make_board("CorraM")[0]


@pytest.mark.parametrize("method, args, outcome", [
    ("_checkDIPort", (1,), True),
    ("_checkDOPort", (0,), True),
    ("_checkDOPort", (1,), E.DOPortNotAvaliableError),
    ("_checkDIPort", (0,), E.DIPortNotAvaliableError),
    ("_checkDIPort", (True,), True),                      # a bool is an int: looked up as port 1
    ("_checkDIPort", ("1",), E.InputTypeNotCorrectError),
    ("_checkDIPort", (1.0,), E.InputTypeNotCorrectError),
    ("_checkDOPortAndPin", (0, [5, 5, 0]), True),
    ("_checkDOPortAndPin", (0, []), True),
    ("_checkDOPortAndPin", (0, [6]), E.PinsNotExistError),
    ("_checkDIPortAndPin", (1, [7, 0]), True),
    ("_checkDIPortAndPin", (99, "1"), E.InputTypeNotCorrectError),   # pin type before the port lookup
    ("_checkDIPortAndPin", ("1", [0]), E.InputTypeNotCorrectError),
    ("_checkDIPortAndPin", (99, [0]), E.DIPortNotAvaliableError),
    ("_checkDIPortAndPin", (1, 3), TypeError),            # the check wants a collection of pins
    ("_getPinIndexInInt", (35,), 35),
    ("_getPinIndexInInt", ([5, 1, 0],), 35),
    ("_getPinIndexInInt", ([],), 0),
    ("_getPinIndexInInt", ((0, 1),), 3),
    ("_getPinIndexInInt", (True,), TypeError),
    ("_getPinIndexInInt", (1.0,), TypeError),
    ("_getPinIndexInList", (35,), [0, 1, 5]),
    ("_getPinIndexInList", (0,), []),
    ("_getPinIndexInList", (True,), [0]),
    ("_getPinIndexInList", ((0, 1),), TypeError),
    ("_getPinIndexInList", (1.5,), TypeError),
    ("_getPinIndexInList", (-1,), E.InputDataNotInRangeError),  # endless bits: refused, never looped on
])
def test_checks_and_conversions(corra_m, method, args, outcome):
    if isinstance(outcome, type) and issubclass(outcome, Exception):
        with pytest.raises(outcome) as err:
            getattr(corra_m, method)(*args)
        if issubclass(outcome, vozid.Error):
            assert err.value.code == outcome().code
    else:
        assert getattr(corra_m, method)(*args) == outcome


def test_pin_maps_are_the_stored_objects(make_board):
    board = make_board("CorraM")[0]
    assert board.DI_getPinMap() is board.di_dict and board.DO_getPinMap() is board.do_dict
    assert (board.di_dict, board.do_dict, board.dio_num_pins_per_port) == ({1: list(range(8))}, {0: [0, 1, 2, 3, 4, 5]}, 8)
    pins = [5, 0]
    assert board._getPinIndexInList(pins) is pins
    # Changing a returned map changes what the checks accept.
    board.DO_getPinMap()[7] = [0]
    assert board._checkDOPort(7) is True


def test_error_texts_are_the_library_ones(corra_m):
    with pytest.raises(vozid.DOPortNotAvaliableError) as err:
        corra_m._checkDOPort(1)
    assert str(err.value) == "Error -8102: DO port not available or already occupied by other process."
    with pytest.raises(vozid.PinsNotExistError) as err:
        corra_m._checkDIPortAndPin(1, [8])
    assert str(err.value) == "Error -8009: The pin index is invalid"
