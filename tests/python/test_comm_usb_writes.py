"""USB writes to a device that takes nothing in for a while: a write time-out is no fault, the call's own
limit bounds the wait, Ctrl-C ends a blocking write at once, and a frame begun goes out whole first."""
import asyncio
import threading
import time

import pytest

import vozid
from ctrl_c_kit import CtrlC, ctrl_c  # noqa: F401
from emulator.usb import EP_OUT, ERROR_TIMEOUT
from test_comm_usb_bcst import CMD, usb_pair  # noqa: F401

OTHER = CMD + 1
SERIAL = "TB0001"
FORMS = pytest.mark.parametrize("form", ["blocking", "async"])
TIMED_OUT = {"blocking": vozid.ReceivePacketTimeoutError, "async": asyncio.TimeoutError}


@pytest.fixture
def usb(usb_pair):
    """The connected device, its emulator (mirroring CMD and OTHER) and its port on the bus."""
    emu, dev = usb_pair
    dev.connect(SERIAL, verbose=False)
    emu.mirror(CMD)
    emu.mirror(OTHER)
    return emu, dev, emu.usb_bus.port(SERIAL)


def echo(dev, form, data, limit, cmd=CMD):
    if form == "blocking":
        return dev._echoPacketWithRetry(cmd, data, limit)
    return asyncio.run(dev._echoPacketWithRetry_async(cmd, data, 3, limit))


def requests(emu):
    return [(r.cmd, bytes(r.payload)) for r in emu.log if r.cmd in (CMD, OTHER)]


@FORMS
def test_write_time_outs_within_the_limit_are_waited_out(usb, form):
    emu, dev, port = usb
    port.fail_transfers(EP_OUT, ERROR_TIMEOUT, ERROR_TIMEOUT, ERROR_TIMEOUT)
    assert echo(dev, form, [5], 2) == bytes([5])
    assert port.faults_left(EP_OUT) == 0
    assert requests(emu) == [(CMD, b"\x05")]


@FORMS
def test_while_every_write_times_out_the_call_times_out_by_its_limit(usb, form, monkeypatch):
    emu, dev, port = usb
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.1)  # the async tries end within the call's limit
    port.fail_every_transfer(EP_OUT, ERROR_TIMEOUT)
    t0 = time.monotonic()
    with pytest.raises(TIMED_OUT[form]):
        echo(dev, form, [1], 0.5)
    assert 0.5 <= time.monotonic() - t0 < 0.8
    # Once the device reads again (after the last transfer of that frame has timed out: one under way
    # would go through) the same connection serves.
    time.sleep(0.2)
    port.fail_every_transfer(EP_OUT, 0)
    assert echo(dev, form, [2], 2) == bytes([2])
    assert requests(emu) == [(CMD, b"\x02")]


def test_an_async_exchange_whose_limit_passes_while_its_request_waits_to_go_gives_none(usb):
    """`_echoPacket_async` gives None when its limit passes, whether it waited for the reply or for the device
    to take its request in; what nothing of went out never goes."""
    emu, dev, port = usb
    port.fail_every_transfer(EP_OUT, ERROR_TIMEOUT)
    t0 = time.monotonic()
    assert asyncio.run(dev._echoPacket_async(CMD, [1], 0.3)) is None
    assert time.monotonic() - t0 < 2.0
    time.sleep(0.2)
    port.fail_every_transfer(EP_OUT, 0)
    assert echo(dev, "async", [2], 2) == bytes([2])
    assert requests(emu) == [(CMD, b"\x02")]


BLOCKING_SENDS = {
    "echo with retry": lambda dev: dev._echoPacketWithRetry(CMD, [3], 6),
    "without reply": lambda dev: dev._sendPacketWithoutReply(CMD, [3]),
    "transport": lambda dev: dev.client_cmd.sendPacket(bytes([2, 0, 2, CMD, 3, 13, 10])),
}


def interrupted(ctrl_c, call, after=0.3):
    """Runs `call`, sending this process SIGINT `after` seconds in; the seconds from the signal to what the
    handler raised. A call that ends otherwise fails the test."""
    t0 = time.monotonic()
    ctrl_c.after(after)
    with pytest.raises(CtrlC):
        call()
    return time.monotonic() - t0 - after


@pytest.mark.parametrize("name", BLOCKING_SENDS)
def test_ctrl_c_ends_a_blocking_usb_write_at_once(usb, ctrl_c, name):
    emu, dev, port = usb
    port.fail_every_transfer(EP_OUT, ERROR_TIMEOUT)
    rescue = threading.Timer(3, port.fail_every_transfer, (EP_OUT, 0))  # a write that ignores the signal
    rescue.start()
    try:
        assert interrupted(ctrl_c, lambda: BLOCKING_SENDS[name](dev)) < 0.2
    finally:
        rescue.cancel()
    port.fail_every_transfer(EP_OUT, 0)
    assert echo(dev, "blocking", [7], 1) == bytes([7])
    assert requests(emu) == [(CMD, b"\x07")]  # what nothing of went out never goes


BIG = bytes(range(250)) * 2  # several packets


@FORMS
def test_a_frame_begun_goes_out_whole_before_another(usb, ctrl_c, form):
    emu, dev, port = usb
    port.fail_transfers(EP_OUT, (ERROR_TIMEOUT, 2))  # two packets of the frame go, then the device stops
    port.fail_every_transfer(EP_OUT, ERROR_TIMEOUT)
    if form == "blocking":
        interrupted(ctrl_c, lambda: dev._echoPacketWithRetry(CMD, list(BIG), 6))
    else:
        with pytest.raises(asyncio.TimeoutError):
            asyncio.run(asyncio.wait_for(dev._echoPacketWithRetry_async(CMD, list(BIG), 3, 6), 0.3))
    # Another call's frame waits for the rest of the first, which goes on once the device reads again.
    threading.Timer(0.3, port.fail_every_transfer, (EP_OUT, 0)).start()
    assert echo(dev, form, [9], 2, cmd=OTHER) == bytes([9])
    assert requests(emu) == [(CMD, BIG), (OTHER, b"\x09")]


@FORMS
def test_a_request_the_device_took_in_time_gets_its_reply_however_late_the_host_hears_it_went(usb, form):
    """The device took the request and answered it within the call's limit; the host heard that the transfer
    went only past that limit (a host stopped while its transfer was under way): the call gets its reply."""
    emu, dev, port = usb
    port.ack_delay = 0.8
    try:
        if form == "blocking":
            got = dev._echoPacket(CMD, [7, 1], 0.3)
        else:
            got = asyncio.run(dev._echoPacket_async(CMD, [7, 1], 0.3))
    finally:
        port.ack_delay = 0.0
    assert got == bytes([7, 1])
    assert requests(emu) == [(CMD, bytes([7, 1]))]
