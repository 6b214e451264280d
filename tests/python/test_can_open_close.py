"""Opening a CAN port after the pin-role check, and closing it after a stop; the reception gate follows."""
import asyncio

import pytest

import vozid
from can_board import FORMS, TalloF, call, make_board, sent  # noqa: F401

h = bytes.fromhex
ROLES_1, ROLES_2 = (127, h("01")), (127, h("02"))
UART, SPI, DISABLED, CAN = 4, 6, 0, 7


@FORMS
def test_open_then_close(form, make_board):
    b, emu = make_board()
    assert b.can_lock.locked()
    assert call(b, form, "CAN_open", 1) == 0
    assert sent(emu) == [ROLES_1, ROLES_2, (48, h("01"))]
    assert not b.can_lock.locked() and emu.state.can.ports[1].open
    emu.clear_log()
    assert call(b, form, "CAN_close", 1) == 0
    assert sent(emu) == [(51, h("01")), (52, h("01"))]
    assert b.can_lock.locked() and not emu.state.can.ports[1].open


# (pins set to a role on the device, role requests sent before the refusal, or None when the open goes through)
ROLE_CASES = [
    ({(1, 4): UART}, 1),
    ({(2, 3): DISABLED}, 2),
    ({(1, 5): CAN}, 1),
    ({(2, 0): SPI, (1, 4): UART}, 1),         # the first failing cell in map order ends the check
    ({(1, 0): UART, (2, 7): SPI, (1, 6): CAN}, None),  # busy pins the port does not use do not block it
    ({(1, 4): 2, (1, 5): 3}, None),           # DI and DO are allowed like Idle
]


@FORMS
@pytest.mark.parametrize("roles, role_requests", ROLE_CASES)
def test_pin_roles_decide_the_open(form, roles, role_requests, make_board):
    b, emu = make_board()
    for (port, pin), role in roles.items():
        emu.state.pin_roles.setdefault(port, [1] * 8)[pin] = role
    if role_requests is None:
        assert call(b, form, "CAN_open", 1) == 0
        assert [c for c, _ in sent(emu)] == [127, 127, 48]
        return
    with pytest.raises(vozid.CANPortNotAvaliableError):
        call(b, form, "CAN_open", 1)
    assert sent(emu) == [ROLES_1, ROLES_2][:role_requests]
    assert b.can_lock.locked()


@FORMS
def test_pin_beyond_the_reported_roles_is_unavailable(form, make_board):
    b, emu = make_board()
    emu.state.pin_roles[2] = [1, 1]
    with pytest.raises(vozid.CANPortNotAvaliableError):
        call(b, form, "CAN_open", 1)
    assert [c for c, _ in sent(emu)] == [127, 127]


@FORMS
def test_a_port_already_in_the_can_role_cannot_be_opened_again(form, make_board):
    b, emu = make_board()
    assert call(b, form, "CAN_open", 1) == 0
    with pytest.raises(vozid.CANPortNotAvaliableError):
        call(b, form, "CAN_open", 1)
    assert not b.can_lock.locked()


@FORMS
@pytest.mark.parametrize("port, error", [(0, vozid.CANPortNotAvaliableError), (1.0, vozid.InputTypeNotCorrectError)])
def test_bad_port_sends_nothing(form, port, error, make_board):
    b, emu = make_board()
    for name in ("CAN_open", "CAN_close"):
        with pytest.raises(error):
            call(b, form, name, port)
    assert sent(emu) == []


@FORMS
def test_refused_open_and_close_keep_the_gate(form, make_board):
    b, emu = make_board()
    for status, code in ((57, -7022), (99, -7028)):
        emu.state.can.status = status
        assert call(b, form, "CAN_open", 1) == code
        assert b.can_lock.locked()
    emu.state.can.status = 0
    assert call(b, form, "CAN_open", 1) == 0
    emu.clear_log()
    emu.status(51, 57, times=1)
    assert call(b, form, "CAN_close", 1) == -7028  # the stop's code passes the status mapping once more
    assert sent(emu) == [(51, h("01"))]
    emu.status(52, 57, times=1)
    assert call(b, form, "CAN_close", 1) == -7022
    assert not b.can_lock.locked()
    assert call(b, form, "CAN_close", 1) == 0
    assert b.can_lock.locked()


@FORMS
def test_gate_is_idempotent(form, make_board):
    b, emu = make_board()
    assert call(b, form, "CAN_close", 1) == 0          # never opened: the gate stays closed, nothing waits
    assert b.can_lock.locked()
    assert call(b, form, "CAN_open", 1) == 0
    emu.state.pin_roles.clear()                        # a device that takes a second open
    assert call(b, form, "CAN_open", 1) == 0
    assert not b.can_lock.locked()
    assert call(b, form, "CAN_close", 1) == 0
    assert call(b, form, "CAN_close", 1) == 0
    assert b.can_lock.locked()


def test_forms_share_one_gate(make_board):
    b, emu = make_board()
    assert b.CAN_open(1) == 0
    assert asyncio.run(b.CAN_close_async(1)) == 0
    assert b.can_lock.locked()


def test_close_hands_its_timeout_to_the_stop(make_board):
    seen = []

    class Mine(TalloF):
        def CAN_stop(self, port, timeout=3):
            seen.append(("stop", port, timeout))
            return super().CAN_stop(port, timeout)

        async def CAN_stop_async(self, port):
            seen.append(("stop_async", port))
            return await super().CAN_stop_async(port)

        def _echoPacketWithRetry(self, cmd, data_out, timeout=5):
            seen.append((cmd, timeout))
            return super()._echoPacketWithRetry(cmd, data_out, timeout=timeout)

    b, emu = make_board(Mine)
    assert b.CAN_close(1, 7) == 0
    assert seen == [("stop", 1, 7), (51, 7), (52, 7)]
    seen.clear()
    assert asyncio.run(b.CAN_close_async(1)) == 0
    assert seen == [("stop_async", 1)]


@FORMS
def test_lost_replies_leave_the_gate(form, make_board, monkeypatch):
    b, emu = make_board()
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.2)
    error = vozid.ReceivePacketTimeoutError if form == "sync" else asyncio.TimeoutError
    kw = {"timeout": 0.3} if form == "sync" else {}
    emu.silence(127, times=None)
    with pytest.raises(error):
        call(b, form, "CAN_open", 1, **kw)
    assert b.can_lock.locked() and not emu.requests(48)
    emu.clear_faults()
    assert call(b, form, "CAN_open", 1) == 0
    emu.silence(51)
    with pytest.raises(error):
        call(b, form, "CAN_close", 1, **kw)
    assert not emu.requests(52) and not b.can_lock.locked()
