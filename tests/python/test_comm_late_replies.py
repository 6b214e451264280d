"""Replies that come after their exchange ended (it gave up, was cancelled, was interrupted, or a resend
was already answered) answer nobody, whatever the timing; a request the device never answers costs the
next exchange of its key one wait at most, and every exchange after it sends once; waiting for a key's
turn counts in the caller's own time limit; a turn held by a request whose event loop was closed comes
back by that request's deadline. A request that the channel's sender finished after its exchange gave up
is owed from when its last byte went; sends given up before they began hold no memory."""
import asyncio
import os
import random
import socket
import threading
import time

import pytest

import vozid
from ctrl_c_kit import CtrlC, ctrl_c_raises
from emulator.usb import EP_OUT, ERROR_TIMEOUT

# The Ethernet device class and its fixtures are those of the communication core's tests.
from test_comm_network import CMD, Eth, constants, eth  # noqa: F401

SERIAL = 122  # answered with the request's own payload here, so a reply tells which request it answers
BOUND = 1.0   # how late a reply may come: a second, or one try of its exchange when that is longer
SLACK = 0.3   # scheduling and loopback time on a loaded machine
# From an exchange's call, or the end of its wait for an owed reply, to its request at the device on a busy
# machine: the wake-up of its thread or loop, the send, the emulator's own turn (0.45 s seen). A lasting wait
# is a bound (a second) or more.
SEND_SLACK = 0.6
LATER_LIMIT = 6  # of the exchanges after an abandoned one: a blocking try (2 s) outlasts a busy machine


def plain(tag, i):
    return [tag, i]


def motion(tag, i):
    return [1, 0x27, 2, tag, i, 0, 0]


def exchange(dev, form, cmd, payload, timeout, span=None):
    """An exchange in either form; the async one bounded, so a key that never comes back fails the test.
    `span` (a list) gets when the call began and when it returned: the async one's in its event loop, which
    may take a while to start and to close on a busy machine."""
    span = [] if span is None else span

    async def timed():
        span.append(time.monotonic())
        reply = await asyncio.wait_for(dev._echoPacketWithRetry_async(cmd, payload, 3, timeout), 2 * timeout)
        span.append(time.monotonic())
        return reply

    if form == "async":
        return asyncio.run(timed())
    span.append(time.monotonic())
    reply = dev._echoPacketWithRetry(cmd, payload, timeout)
    span.append(time.monotonic())
    return reply


KEYS = [pytest.param(SERIAL, plain, id="command"), pytest.param(vozid.MOTION, motion, id="motion")]


class Script:
    """Delays for an in-order device: the queued ones first (None: never answered), then `rest`."""

    def __init__(self, *first, rest=0.0):
        self.first = list(first)
        self.rest = rest

    def __call__(self):
        return self.first.pop(0) if self.first else self.rest


def _time_out_blocking(dev, cmd, payload):
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacket(cmd, payload, 0.05)


def _time_out_async(dev, cmd, payload):
    assert asyncio.run(dev._echoPacket_async(cmd, payload, 0.05)) is None


# The ways an exchange gives up take `began`, when the test needs the request to have begun first: the
# exchange gives up once it says so, however late its send starts on a busy machine.

def _cancel(dev, cmd, payload, began=None, call=None):
    async def give_up():
        exchange = asyncio.ensure_future(call() if call else dev._echoPacketWithRetry_async(cmd, payload))
        end = time.monotonic() + 10
        while began is not None and not began():
            assert time.monotonic() < end, "the request never began"
            await asyncio.sleep(0.005)
        await asyncio.wait_for(exchange, 0.05)

    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(give_up())


def _interrupt(dev, cmd, payload, began=None):
    with ctrl_c_raises() as ctrl_c:
        ctrl_c.after(0.1, when=began)
        with pytest.raises(CtrlC):
            dev._echoPacketWithRetry(cmd, payload, 3)


def _refuse(form):
    def abandon(dev, cmd, payload):
        bad = payload[:-1] + [256]  # no byte: refused before anything is written
        with pytest.raises(ValueError):
            if form == "blocking":
                dev._echoPacketWithRetry(cmd, bad, 1)
            else:
                asyncio.run(dev._echoPacketWithRetry_async(cmd, bad))
    return abandon


# (how the request is abandoned, whether it went out)
ABANDON = [
    pytest.param(_time_out_blocking, True, id="timeout-blocking"),
    pytest.param(_time_out_async, True, id="timeout-async"),
    pytest.param(_cancel, True, id="cancel"),
    pytest.param(_interrupt, True, id="interrupt"),
    pytest.param(_refuse("blocking"), False, id="refused-blocking"),
    pytest.param(_refuse("async"), False, id="refused-async"),
]


def later_exchanges(emu, dev, form, cmd, payload, n=5, owed_since=None):
    """Runs n exchanges after an abandoned request. Each gets its own reply and sends once; the first may
    wait for the reply owed to the abandoned request (`owed_since`: when the device took that request, None
    when it never went out) until that request's bound, and no exchange waits for anything else.
    The waits are read on the device's side, up to when each request came in, so that the time a loaded
    machine takes to carry a reply back is not taken for a wait; once sent, each reply is taken within the
    try it was sent in (a reply the exchange missed would cost it the whole try)."""
    emu.clear_log()
    spans = []
    for i in range(n):
        spans.append([])
        assert exchange(dev, form, cmd, payload(2, i), LATER_LIMIT, spans[-1]) == bytes(payload(2, i))
    sent = emu.requests(cmd)
    assert [r.payload for r in sent] == [bytes(payload(2, i)) for i in range(n)]
    waits = [r.time - t0 for r, (t0, _) in zip(sent, spans)]
    if owed_since is not None:
        assert sent[0].time - owed_since < BOUND + SEND_SLACK, (sent[0].time - owed_since, waits)
    else:
        assert waits[0] < SEND_SLACK, waits
    assert max(waits[1:]) < SEND_SLACK, waits  # for good: no lasting wait
    try_time = LATER_LIMIT / vozid.NUM_RETRIES if form == "blocking" else vozid.RETRY_TIMEOUT
    replies = [end - r.time for r, (_, end) in zip(sent, spans)]
    assert max(replies) < try_time, replies


def last_request(emu, cmd, count=1):
    """When the last of `count` requests of `cmd` came in: the emulator logs a request a moment after it
    came, which on a busy machine can be after the call that sent it gave up."""
    return emu.wait_requests(cmd, count, timeout=10)[-1].time


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("abandon, went_out", ABANDON)
def test_an_unanswered_request_costs_the_next_exchange_one_wait_at_most(eth, form, abandon, went_out):
    emu, dev = eth
    emu.in_order(SERIAL, Script(None) if went_out else Script())
    abandon(dev, SERIAL, plain(1, 0))
    assert len(emu.wait_requests(SERIAL, 1, timeout=10 if went_out else 0.1)) == (1 if went_out else 0)
    later_exchanges(emu, dev, form, SERIAL, plain, owed_since=last_request(emu, SERIAL) if went_out else None)


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_an_unanswered_motion_request_costs_one_wait_at_most(eth, form):
    emu, dev = eth
    emu.in_order(vozid.MOTION, Script(None))
    _cancel(dev, vozid.MOTION, motion(1, 0))
    later_exchanges(emu, dev, form, vozid.MOTION, motion, owed_since=last_request(emu, vozid.MOTION))


def test_an_unanswered_request_over_usb_costs_one_wait_at_most(make_emulator, usb_lib):
    class Usb(vozid.USBDevice, vozid.Packet, vozid.Packet_async):
        pass

    emu = make_emulator("TalloB", serial="TB0029")
    dev = Usb(verbose=False)
    dev.connect("TB0029", verbose=False)
    script = Script()
    emu.in_order(SERIAL, script)
    try:
        for abandon, form in ((_cancel, "blocking"), (_interrupt, "async")):
            script.first.append(None)
            before = len(emu.requests(SERIAL))
            abandon(dev, SERIAL, plain(1, 0))
            later_exchanges(emu, dev, form, SERIAL, plain, n=3, owed_since=last_request(emu, SERIAL, before + 1))
    finally:
        dev.close(verbose=False)


@pytest.mark.parametrize("cmd, payload", KEYS)
def test_replies_to_an_exchange_that_gave_up_answer_nobody(eth, cmd, payload):
    # In order and 0.15 s late: all three tries of the first exchange are answered after it gave up.
    emu, dev = eth
    emu.mirror(cmd)
    emu.delay(cmd, 0.15)
    for i in range(3):
        with pytest.raises(vozid.ReceivePacketTimeoutError):
            dev._echoPacketWithRetry(cmd, payload(1, i), 0.02)
        assert dev._echoPacketWithRetry(cmd, payload(2, i), 2) == bytes(payload(2, i))


def test_replies_to_cancelled_async_exchanges_answer_nobody(eth):
    emu, dev = eth
    emu.mirror(SERIAL)
    emu.delay(SERIAL, 0.15)

    async def gave_up(call, own):
        """Whether the call was cancelled before its reply came. A loop held up past the reply (a busy
        machine) finds the call done instead: with its own reply."""
        try:
            got = await asyncio.wait_for(call, 0.05)
        except asyncio.TimeoutError:
            return True
        assert got == own
        return False

    async def round_(i):
        first = await gave_up(dev._echoPacketWithRetry_async(SERIAL, [1, i]), bytes([1, i]))
        assert await dev._echoPacketWithRetry_async(SERIAL, [2, i]) == bytes([2, i])
        return first, await gave_up(dev._echoPacket_async(SERIAL, [3, i], 5), bytes([3, i]))

    # Until each of the two calls was cancelled before its reply three times: three rounds, more only where a
    # busy machine held the loop up past a reply (that round has no reply to a cancelled call to look at).
    cancelled = [0, 0]
    for i in range(12):
        cancelled = [n + c for n, c in zip(cancelled, asyncio.run(round_(i)))]
        assert dev._echoPacketWithRetry(SERIAL, [4, i], 2) == bytes([4, i])
        if min(cancelled) == 3:
            break
    assert min(cancelled) >= 3, cancelled


def test_the_reply_to_an_answered_exchange_s_resend_answers_nobody(eth):
    # Slower than one try (0.2 s) but not than two: the first exchange takes the reply to its first
    # request; the reply to its resend comes before the next exchange sends. Its limit leaves a busy
    # machine's emulator a third of a second to be late.
    emu, dev = eth
    emu.mirror(SERIAL)
    emu.delay(SERIAL, 0.25)
    for i in range(3):
        emu.clear_log()
        assert dev._echoPacketWithRetry(SERIAL, [1, i], 0.6) == bytes([1, i])
        assert dev._echoPacketWithRetry(SERIAL, [2, i], 1.5) == bytes([2, i])
        # On a busy machine the first exchange's reply may come after its second try too, and a third
        # request goes out (or a try passed over sends one fewer): the next exchange still sends once.
        sent = [bytes(r.payload) for r in emu.requests(SERIAL)]
        assert 1 <= sent.count(bytes([1, i])) <= 3 and sent.count(bytes([2, i])) == 1, sent


def test_replies_answer_their_own_exchange_under_random_delays_and_losses(eth, constants):
    """An in-order device with random delays under the bound and lost requests, exchanges of every
    kind from two threads on one key: each result is the reply to that exchange's own request. Then the
    device is well again: after one wait at most, every exchange sends once at the device's pace."""
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.3)
    rng = random.Random(29)
    lock = threading.Lock()

    def delay():
        with lock:
            return None if rng.random() < 0.1 else rng.uniform(0.0, 0.8)

    line = emu.in_order(SERIAL, delay, bound=BOUND)
    wrong = []

    def worker(tag, seed):
        r = random.Random(seed)
        for i in range(14):
            own = bytes([tag, i])
            kind = r.choice(["blocking 0.9", "blocking 2", "async", "cancel"])
            try:
                if kind.startswith("blocking"):
                    got = dev._echoPacketWithRetry(SERIAL, list(own), float(kind.split()[1]))
                elif kind == "async":
                    got = asyncio.run(dev._echoPacketWithRetry_async(SERIAL, list(own), 3, 0.9))
                else:
                    got = asyncio.run(asyncio.wait_for(dev._echoPacketWithRetry_async(SERIAL, list(own)),
                                                       r.uniform(0.05, 0.6)))
            except (vozid.ReceivePacketTimeoutError, asyncio.TimeoutError):
                continue
            if got != own:
                wrong.append((kind, own, got))

    threads = [threading.Thread(target=worker, args=(tag, tag)) for tag in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []

    emu.clear_faults()
    line.stop()
    emu.in_order(SERIAL, Script(rest=0.0))
    constants(RETRY_TIMEOUT=LATER_LIMIT / vozid.NUM_RETRIES)  # async tries as long as the blocking ones
    later_exchanges(emu, dev, "blocking", SERIAL, plain, n=4, owed_since=last_request(emu, SERIAL))
    later_exchanges(emu, dev, "async", SERIAL, plain, n=4)


@pytest.mark.parametrize("call, outcome", [
    pytest.param(lambda dev: dev._echoPacketWithRetry_async(CMD, [], 3, 0.4), asyncio.TimeoutError, id="retry"),
    pytest.param(lambda dev: dev._echoPacket_async(CMD, [], 0.4), None, id="once"),
])
def test_waiting_for_the_turn_counts_in_the_async_time_limit(eth, constants, call, outcome):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.1)
    emu.silence(CMD)
    holder = threading.Thread(target=lambda: pytest.raises(vozid.ReceivePacketTimeoutError,
                                                            dev._echoPacketWithRetry, CMD, [], 3))
    holder.start()
    emu.wait_requests(CMD, 1)
    t0 = time.monotonic()
    if outcome is None:
        assert asyncio.run(call(dev)) is None
    else:
        with pytest.raises(outcome):
            asyncio.run(call(dev))
    assert time.monotonic() - t0 < 1.5  # not behind the 3 s of the blocking call
    holder.join()


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_turn_left_in_a_closed_event_loop_comes_back_by_its_deadline(eth, constants, form, abandoned_tasks):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.2)
    emu.mirror(CMD)
    emu.silence(CMD, times=1)
    loop = asyncio.new_event_loop()
    task = loop.create_task(dev._echoPacketWithRetry_async(CMD, [1], 1, 0.3))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()  # the request is still pending: nobody will run it again
    assert exchange(dev, form, CMD, [2], 3) == bytes([2])
    del task


# ---- a receiving thread that does not catch up when asked ----------------------------------------------

CATCH_UP = 1.0  # of its own looks, a wait gives the receiving threads to catch up; then the clock judges
LIMIT = 4       # of the call that waits: the catch-up's second ends its wait well before this


def _owed(dev, constants):
    """The request under CMD goes unanswered: its reply is owed until its bound, a second."""
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacket(CMD, [1], 0.05)


def _turn_held(dev, constants):
    """The turn under CMD is held by a request whose event loop was closed: it comes back by its lease, a
    second and a little more from now."""
    constants(RETRY_TIMEOUT=0.2)
    loop = asyncio.new_event_loop()
    loop.create_task(dev._echoPacketWithRetry_async(CMD, [1], 1, 1.0))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("hold_up", [_owed, _turn_held], ids=["owed", "turn"])
def test_a_receiving_thread_that_never_catches_up_holds_an_exchange_a_second_at_most(eth, constants, abandoned_tasks,
                                                                                     form, hold_up):
    # Once the owed reply's bound or the holder's lease is over by the clock, the next exchange waits for
    # the receiving threads to file what reached the host by then; one that never does (it does not run)
    # holds it up for the catch-up's second, not until the exchange's own limit.
    kit = pytest.importorskip("_vozid_testkit")
    emu, dev = eth
    emu.mirror(CMD)
    emu.silence(CMD, times=1)
    hold_up(dev, constants)
    span = []
    with kit.DeafReader(dev):
        assert exchange(dev, form, CMD, [2], LIMIT, span) == bytes([2])
    assert span[1] - span[0] >= CATCH_UP


# ---- requests finished by the channel's sender after their exchange gave up ---------------------------

BIG = [1] * 60000   # more than a link that holds little unread takes at once
READS_AGAIN = 0.6   # when the device, which stopped reading, reads again


def small_send_buffer(emu):
    """Our connection to `emu` sends little ahead of what the device reads (a small send buffer)."""
    for name in os.listdir("/proc/self/fd"):
        try:
            fd = os.dup(int(name))
        except OSError:
            continue
        try:
            s = socket.socket(fileno=fd)
        except OSError:
            os.close(fd)  # a copy left open would keep what the original holds (a file lock) held
            continue
        with s:
            try:
                peer = s.getpeername()
            except OSError:
                continue
            if peer == (emu.ip, emu.cmd_port):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
                return
    pytest.fail("no connection to the emulator")


def tcp_link(make_emulator, request):
    """A network device whose link holds little the device has not read."""
    emu = make_emulator("CorraK")
    emu.small_receive_buffer()
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.wait_connected()
    small_send_buffer(emu)
    return emu, dev


def usb_link(make_emulator, request):
    request.getfixturevalue("usb_lib")

    class Usb(vozid.USBDevice, vozid.Packet, vozid.Packet_async):
        pass

    emu = make_emulator("TalloB", serial="TB0034")
    dev = Usb(verbose=False)
    dev.connect("TB0034", verbose=False)
    return emu, dev


@pytest.fixture(params=[tcp_link, usb_link], ids=["tcp", "usb"])
def slow_link(request, make_emulator):
    emu, dev = request.param(make_emulator, request)
    yield emu, dev
    emu.resume_reading()
    dev.close(verbose=False)


def _cancel_without_limit(dev, cmd, payload, began=None):
    _cancel(dev, cmd, payload, began, lambda: dev._echoPacket_async(cmd, payload, -1))


@pytest.mark.parametrize("form, give_up", [
    ("blocking", _interrupt), ("async", _cancel), ("async", _cancel_without_limit),
])
def test_a_request_finished_after_its_exchange_gave_up_is_owed_from_when_it_went(slow_link, constants, form,
                                                                                 give_up):
    # The device stops reading: the large request begins, its exchange gives up (Ctrl-C, cancel), the
    # channel's sender finishes it once the device reads again; the device never answers it.
    emu, dev = slow_link
    constants(PACKET_TIMEOUT=BOUND)  # the bound of a request sent without a limit
    emu.in_order(SERIAL, Script(None))
    emu.stop_reading()
    began = None
    if emu.transport == "usb":
        # A socket takes part of the frame at once; a USB device is made to take its first packet, in the
        # transfer that meets this fault.
        port = emu.usb_bus.port(emu.serial)
        port.fail_transfers(EP_OUT, (ERROR_TIMEOUT, 1))
        began = lambda: port.faults_left(EP_OUT) == 0  # noqa: E731
    t0 = time.monotonic()
    reads = threading.Timer(READS_AGAIN, emu.resume_reading)
    reads.start()
    try:
        give_up(dev, SERIAL, BIG, began)
        # The next request of the command goes out once the first one's reply can no longer come: a
        # bound after its last byte went, not after the latest time it could have gone.
        assert exchange(dev, form, SERIAL, plain(2, 0), 4) == bytes(plain(2, 0))
    finally:
        reads.join()
    # The request after the large one is the exchange's first send: on a busy machine its reply may come
    # after a try, and the resend after it is no concern here.
    sent = emu.requests(SERIAL)
    at = [r.payload for r in sent].index(bytes(BIG))
    big, after = sent[at:at + 2]
    assert after.payload == bytes(plain(2, 0))
    assert after.time - (t0 + READS_AGAIN) >= BOUND - 0.05
    assert after.time - big.time < BOUND + SLACK, (big.time - t0, after.time - t0)


@pytest.mark.parametrize("give_up", [_interrupt, _cancel, _cancel_without_limit])
def test_a_usb_request_given_up_before_the_device_took_any_of_it_owes_nothing(make_emulator, request, give_up):
    # The device takes nothing in: the request's transfers time out until its exchange gives up, so no
    # byte of it ever reaches the device and the next request of the command goes out as soon as it reads.
    emu, dev = usb_link(make_emulator, request)
    try:
        emu.mirror(SERIAL)
        emu.stop_reading()
        give_up(dev, SERIAL, BIG)
        time.sleep(0.2)  # a transfer under way when its caller gave up has ended
        emu.resume_reading()
        t0 = time.monotonic()
        assert exchange(dev, "blocking", SERIAL, plain(2, 0), 4) == bytes(plain(2, 0))
        assert time.monotonic() - t0 < SLACK
        assert [r.payload for r in emu.requests(SERIAL)] == [bytes(plain(2, 0))]
    finally:
        emu.resume_reading()
        dev.close(verbose=False)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_sends_given_up_behind_a_frame_on_its_way_hold_no_memory(make_emulator, request):
    emu, dev = tcp_link(make_emulator, request)
    flood = 0x41
    emu.silence(flood)
    emu.stop_reading()

    async def give_up(n, payload, limit):
        for _ in range(n):
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(dev._sendPacketWithoutReply_async(flood, payload), limit)

    try:
        # The first begins and is left to the channel's sender, which waits for room without end; the
        # others never begin.
        asyncio.run(give_up(1, [0] * 60000, 0.05))
        asyncio.run(give_up(50, [2] * 60000, 0.001))
        before = rss()
        asyncio.run(give_up(2000, [2] * 60000, 0.001))
        grown = rss() - before
        emu.resume_reading()
        got = emu.wait_requests(flood, 1, timeout=5)
        time.sleep(0.2)
        assert [r.payload for r in emu.requests(flood)] == [bytes(60000)]
        assert grown < 20 << 20, grown  # 2000 copies would be 120 MB
    finally:
        emu.resume_reading()
        dev.close(verbose=False)
