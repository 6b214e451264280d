"""What ends an exchange besides its reply and its time-out: a lost connection or a close() from another
thread wakes its waits at once, and a device that stops reading bounds its sends by the call's deadline."""
import asyncio
import threading
import time

import pytest

import vozid

# The Ethernet device class and its fixtures are those of the communication core's tests.
from test_comm_network import CMD, constants, eth  # noqa: F401

CLOSED = "The device is closed: create a new object to connect again."


def drop(emu, dev):
    emu.drop_connections()


def close(emu, dev):
    dev.close(verbose=False)


def ended_after(call, end, emu, dev, after=0.2):
    """Runs `call`, ends the link `after` seconds later from another thread; the error and how long the
    call lasted past the end."""
    timer = threading.Timer(after, end, (emu, dev))
    t0 = time.monotonic()
    timer.start()
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the test looks at what it was
        return exc, time.monotonic() - t0 - after
    finally:
        timer.join()
    pytest.fail("the call ended without an error")


@pytest.mark.parametrize("end, error, text", [
    pytest.param(drop, vozid.NetworkConnectionLostError, None, id="lost"),
    pytest.param(close, vozid.NetworkConnectionError, CLOSED, id="closed"),
])
@pytest.mark.parametrize("form", ["blocking", "async", "pool"])
def test_the_end_of_the_link_wakes_a_waiting_exchange_at_once(eth, constants, form, end, error, text):
    emu, dev = eth
    constants(RETRY_TIMEOUT=30)
    emu.silence(CMD)
    calls = {
        "blocking": lambda: dev._echoPacketWithRetry(CMD, [], 30),
        "async": lambda: asyncio.run(dev._echoPacketWithRetry_async(CMD, [], 3, 90)),
        "pool": lambda: dev._getReplyFromPool(CMD, 30),
    }
    exc, lag = ended_after(calls[form], end, emu, dev)
    assert isinstance(exc, error), repr(exc)
    assert text is None or str(exc).endswith(text)
    assert lag < 1.0


def fill(emu, dev):
    """Sends from another thread until the device's socket and ours are full and that send waits."""
    emu.stop_reading()
    sent = [0]

    def sends():
        try:
            while True:
                dev._sendPacketWithoutReply(CMD, [0] * 65000)
                sent[0] += 1
        except Exception:  # noqa: BLE001 - ended by the test's close
            pass

    threading.Thread(target=sends, daemon=True).start()
    last, still = -1, 0
    while still < 3:
        time.sleep(0.1)
        last, still = sent[0], still + 1 if sent[0] == last else 0


def bounded(call, seconds=5.0):
    """Runs `call` in a thread; what it raised, or fails when it is still blocked after `seconds`."""
    out = []

    def run():
        try:
            call()
            out.append(None)
        except BaseException as exc:  # noqa: BLE001
            out.append(exc)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    assert out, "the call is still blocked"
    return out[0]


@pytest.mark.parametrize("form, error", [
    ("blocking", vozid.ReceivePacketTimeoutError),
    ("async", asyncio.TimeoutError),
])
def test_a_send_to_a_device_that_stopped_reading_ends_by_the_deadline(eth, constants, form, error):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.1)
    fill(emu, dev)
    calls = {
        "blocking": lambda: dev._echoPacketWithRetry(CMD, [1], 0.3),
        "async": lambda: asyncio.run(dev._echoPacketWithRetry_async(CMD, [1], 3, 0.3)),
    }
    t0 = time.monotonic()
    assert isinstance(bounded(calls[form]), error)
    assert time.monotonic() - t0 < 2.0


def test_a_send_blocked_on_a_full_socket_ends_with_the_closed_error_on_close(eth):
    emu, dev = eth
    fill(emu, dev)
    closer = threading.Timer(0.2, dev.close, kwargs={"verbose": False})
    closer.start()
    exc = bounded(lambda: dev._echoPacketWithRetry(CMD, [1], 30))
    closer.join()
    assert type(exc) is vozid.NetworkConnectionError and str(exc).endswith(CLOSED)
