"""Analog input classes as scripts see them, the state a product object gets, the argument checks and the
two port mappings."""
import inspect

import pytest

import vozid
from ai_board import CLASSES, make_board  # noqa: F401

AI_BASED = ["__init__", "AI_open", "AI_close", "AI_open_async", "AI_close_async", "AI_getPort", "_checkAIMode",
            "_checkAIPort", "_checkAI24BitPort", "_checkAIChipSelect", "_ckeckAISamplingRate",
            "_AI_changePortToIndex", "_AI_getPinMapPort", "_AI_free", "_AIStreamThread"]
AI_MODULE = ["__init__", "AI_start", "AI_stop", "AI_readOnDemand", "AI_readStreaming", "AI_setMode",
             "AI_setNumSamples", "AI_setSamplingRate", "AI_enableCS", "_checkAIPinState", "_AI_clearBufferStatus",
             "_AI_openStreaming", "_AI_startStreaming", "_AI_readBufferStatus"]
AI_MODULE_ASYNC = ["__init__"] + [n + "_async" for n in AI_MODULE[1:8] + AI_MODULE[9:13] + ["AI_enableCS"]] + \
    ["_AI_readBufferStatus_async"]


def members(cls):
    return [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__")]


def test_classes_bases_members_and_order():
    names = list(vars(vozid))
    order = [names.index(n) for n in ("AIBased", "AI24BitModule_async", "AIModule_async", "AI24BitModule", "AIModule")]
    assert order == sorted(order)
    assert vozid.AIBased.__bases__ == (object,)
    for name, base in [("AIModule", "Packet"), ("AIModule_async", "Packet_async"), ("AI24BitModule", "Packet"),
                       ("AI24BitModule_async", "Packet_async")]:
        cls = getattr(vozid, name)
        assert cls.__bases__ == (getattr(vozid, base), vozid.AIBased)
        assert cls.__doc__ is None
    assert members(vozid.AIBased) == AI_BASED
    assert members(vozid.AIModule) == AI_MODULE
    assert members(vozid.AIModule_async) == AI_MODULE_ASYNC
    assert members(vozid.AI24BitModule) == ["__init__", "AI_readOnDemand"]
    assert members(vozid.AI24BitModule_async) == ["__init__", "AI_readOnDemand_async"]


def test_signatures_and_shared_defaults():
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(vozid.AIModule.AI_enableCS) == "(self, port, chip_select=[0], timeout=3)"
    assert sig(vozid.AIModule_async.AI_enableCS_async) == "(self, port, chip_select=[0])"
    assert sig(vozid.AIModule.AI_readStreaming) == "(self, port, num_samples, delay=0.005)"
    assert sig(vozid.AIModule_async.AI_readStreaming_async) == "(self, port, num_samples, delay=0.005)"
    assert sig(vozid.AIBased.AI_open) == "(self, port, timeout=3)"
    assert sig(vozid.AIModule.__init__) == "(self, ai_dict, ai_max_rate, ai_ratio, ai_num_channels, ai_variable)"
    assert inspect.iscoroutinefunction(vozid.AIBased.AI_close_async)
    assert not inspect.iscoroutinefunction(vozid.AIModule.AI_readStreaming)
    # each form has its own default list, one per function
    blocking = vozid.AIModule.AI_enableCS.__defaults__[0]
    assert blocking is not vozid.AIModule_async.AI_enableCS_async.__defaults__[0]
    assert vozid.AIBased._AI_free.__doc__ == "Free AI port."


@pytest.mark.parametrize("name, keys, echo, strm", [
    ("CorraK", [(183, 0, 0)], 181, 183),
    ("SkyvaX", [(190, 0, 0)], 189, 190),
    ("Tizo", [(183, p, c) for p in (0, 1, 3) for c in range(3)], 181, 183),
])
def test_constructor_state_and_queue_layout(name, keys, echo, strm, make_board):
    board, _ = make_board(name)
    assert (board.ai_echo_cmd, board.ai_strm_cmd) == (echo, strm)
    assert board.chip_select_bit == [0]
    assert board.ai_killed is False
    assert board.ai_lock.locked()
    assert board.ai_stream_thread.is_alive()
    assert len(board.ai_data_queue_list) == len(board.ai_signal_queue_list) == len(keys)
    for i, key in enumerate(keys):
        # the data queue is the pool's queue for that key: what is put in one is seen in the other
        board.data_pool_strm[key].put(b"\x01")
        assert board.ai_data_queue_list[i].qsize() == 1
        assert board.ai_data_queue_list[i].get_nowait() == b"\x01"
        assert board.ai_signal_queue_list[i].maxsize == vozid.QUEUE_SIZE_MAX
        assert board.ai_signal_queue_list[i].empty()
    assert board.AI_getPort() == list(board.ai_dict)


def test_async_constructor_stores_the_settings_only(make_emulator):
    dev = type("OnlyAsync", (vozid.ETHDevice, vozid.AIModule_async), {})()
    vozid.AIModule_async.__init__(dev, {0: [(1, 5)]}, 20000, 10 / 32768, 8, True)
    assert (dev.ai_max_rate, dev.ai_num_channels, dev.ai_echo_cmd, dev.ai_strm_cmd) == (20000, 8, 189, 190)
    assert not hasattr(dev, "chip_select_bit") and not hasattr(dev, "ai_lock")


def test_24bit_constructor_prints_once_and_builds_no_stream(make_board, capsys):
    board, _ = make_board("CorraN")
    assert capsys.readouterr().out.count("AI24BitModule initialization\n") == 1
    assert not hasattr(board, "ai_lock")


# (check, argument, error or None) on a board with the single AI port 0 and ai_max_rate 20000
CHECKS = [
    ("_checkAIPort", 0, None),
    ("_checkAIPort", 1, vozid.AIPortNotAvaliableError),
    ("_checkAIPort", 0.0, vozid.InputTypeNotCorrectError),
    ("_checkAIMode", 2, None),
    ("_checkAIMode", 3, vozid.AIModeNotAvaliableError),
    ("_checkAIMode", -1, vozid.AIModeNotAvaliableError),
    ("_checkAIMode", "1", vozid.InputTypeNotCorrectError),
    ("_checkAIChipSelect", 2, None),
    ("_checkAIChipSelect", 3, vozid.AICSNotAvaliableError),
    ("_checkAI24BitPort", 0, None),
    ("_checkAI24BitPort", 1, vozid.AIPortNotAvaliableError),
    ("_checkAI24BitPort", 0.0, vozid.InputTypeNotCorrectError),
    ("_ckeckAISamplingRate", 20000, None),
    ("_ckeckAISamplingRate", 20000.5, vozid.AIRateNotVaildError),
    ("_ckeckAISamplingRate", 0, None),
    ("_ckeckAISamplingRate", -5, None),
    ("_ckeckAISamplingRate", "10", vozid.InputTypeNotCorrectError),
]


@pytest.mark.parametrize("check, arg, error", CHECKS)
def test_checks(check, arg, error, make_board):
    board, emu = make_board("CorraK")
    if error is None:
        assert getattr(board, check)(arg) is True
    else:
        with pytest.raises(error) as e:
            getattr(board, check)(arg)
        assert e.value.code == error().code
    assert not emu.log


@pytest.mark.parametrize("cs_list, passes, fails", [
    ([0, 1], 10000, 10000.5),
    ([0, 1, 2], 6666.5, 6667),
    ([1, 1], 10000, 10001),
])
def test_rate_limit_is_shared_by_the_enabled_chip_selects(cs_list, passes, fails, make_board):
    board, _ = make_board("CorraK")
    board.chip_select_bit = cs_list
    assert board._ckeckAISamplingRate(passes)
    with pytest.raises(vozid.AIRateNotVaildError):
        board._ckeckAISamplingRate(fails)


def test_rate_with_no_chip_select_is_a_range_error_not_a_division_by_zero(make_board):
    board, _ = make_board("CorraK")
    board.chip_select_bit = []
    with pytest.raises(vozid.InputDataNotInRangeError):
        board._ckeckAISamplingRate(1)


def test_port_mappings(make_board):
    board, _ = make_board("Tizo")
    assert [board._AI_changePortToIndex(p, c) for p, c in [(0, 2), (1, 2), (3, 0), (3, 1), (3, 2)]] == [2, 5, 6, 7, 8]
    board.ai_dict = {0: [(1, 5), (1, 6)], 2: [(1, 5), (2, 3), (1, 7)]}
    assert board._AI_getPinMapPort(0) == [1]
    assert sorted(board._AI_getPinMapPort(2)) == [1, 2]
    with pytest.raises(KeyError):
        board._AI_getPinMapPort(5)
