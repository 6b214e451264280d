"""A reconnect (disconnect, then connect at once) or a lost connection ends every call made on the link it
ended, with that link's error, whatever connect comes after it: in the same step of the event loop, from
another thread, or from the script's handler of the loss. None of those calls sends on the new connection,
and the next call is served at once: over TCP a new connection owes no reply to a request of the old one."""
import asyncio
import threading
import time

import pytest

import vozid
from product_kit import connect, open_product, quiet, transport  # noqa: F401
from test_crossed_replies import held_reply, reply_once_let_go
from test_turn_order import in_line

CMD = 122    # silent while the calls of the old link wait
POOL = 0x40  # read from the pool while nothing comes
OWED = 0x41  # its one request was given up on: the next call of it waits for the reply owed to it
LIMIT = 10   # each waiting call's own limit: ending at it is the fault
AT_ONCE = 1.0  # how long after the reconnect began every waiting call must have ended, on a busy machine
SERVED = 0.5   # what the next call may take, where a reply owed to the old link would cost it a second or more

NOT_CONNECTED = "The device is not connected: call connect() first."
ERRORS = {"eth": (vozid.NetworkConnectionError, vozid.NetworkConnectionLostError),
          "wifi": (vozid.NetworkConnectionError, vozid.NetworkConnectionLostError),
          "usb": (vozid.USBConnectionError, vozid.USBConnectionError)}
PRODUCTS = [pytest.param("CorraK", id="ethernet"), pytest.param("SkyvaX", id="wifi"),
            pytest.param("TalloB", id="usb")]


def reconnect(emu, dev):
    quiet(dev.disconnect)
    connect(dev, emu)


def outcome(fn, error, text=None):
    """What a waiting call ended with: "ended" for the link's error (with its text, when given), else what."""
    try:
        fn()
    except error as e:
        return "ended" if text is None or str(e).endswith(text) else repr(e)
    except BaseException as e:  # noqa: BLE001 - the test looks at what it was
        return repr(e)
    return "returned"


def assert_next_calls_served(dev, emu, product, since):
    """Both forms of the next call are served at once, and no request of the old link went out on the new
    one: after the reconnect the device saw no request of theirs, only the new calls' own (payload 9)."""
    emu.clear_faults()
    # Over USB the replies owed to the old link's requests can still come through the same endpoints, so
    # that command waits for them: the USB device is asked another command instead.
    usb = transport(product) == "usb"
    calls = {"blocking": dev.Sys_getRTC if usb else lambda: dev._echoPacket(CMD, [9], 3),
             "async": (lambda: asyncio.run(dev.Sys_getRTC_async())) if usb else
             lambda: asyncio.run(dev._echoPacket_async(CMD, [9], 3))}
    for form, call in calls.items():
        t0 = time.monotonic()
        reply = call()
        took = time.monotonic() - t0
        assert reply is not None and took < SERVED, (form, took)
    stale = [(cmd, r.payload) for cmd in (CMD, POOL, OWED) for r in emu.requests(cmd)
             if r.time >= since and list(r.payload) != [9]]
    assert stale == [], stale


TAGS = ["holder", "blocking-in-line", "async-in-line", "pool", "async-pool", "owed"]


def start_waiting_calls(dev, emu, results, error, text):
    """Calls of both forms that wait on the link: one holds the turn of CMD waiting for its reply, two wait
    in line behind it, two read the pool, one waits for the reply owed to a call that gave up. Each thread
    records how its call ended and when."""
    async def give_up():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(dev._echoPacket_async(OWED, [0], LIMIT), 0.05)
    asyncio.run(give_up())

    def run(tag, fn):
        results[tag] = (outcome(fn, error, text), time.monotonic())

    calls = [
        ("holder", lambda: dev._echoPacketWithRetry(CMD, [1], LIMIT)),
        ("blocking-in-line", lambda: dev._echoPacket(CMD, [2], LIMIT)),
        ("async-in-line", lambda: asyncio.run(dev._echoPacketWithRetry_async(CMD, [3], 3, LIMIT))),
        ("pool", lambda: dev._getReplyFromPool(POOL, LIMIT)),
        ("async-pool", lambda: asyncio.run(asyncio.wait_for(dev._getReplyFromPool_async(POOL), LIMIT))),
        ("owed", lambda: dev._echoPacket(OWED, [4], LIMIT)),
    ]
    threads = []
    for tag, fn in calls:
        threads.append(threading.Thread(target=run, args=(tag, fn)))
        threads[-1].start()
        if tag == "holder":
            emu.wait_requests(CMD, 1)
    in_line(dev, 2, CMD)
    time.sleep(0.05)  # the pool readers and the owed wait are under way
    return threads


def lost_then_reconnected(emu, dev, results):
    """The device drops the connection (a USB one leaves the bus); the script's handler reconnects as soon as
    its first call fails."""
    usb = emu.transport == "usb"
    emu.unplug() if usb else emu.drop_connections()
    end = time.monotonic() + 5
    while "holder" not in results:
        assert time.monotonic() < end, "the loss never reached the holder"
        time.sleep(0.001)
    if usb:
        emu.plug()  # the USB device comes back, as a new device does
    reconnect(emu, dev)


@pytest.mark.parametrize("how", ["reconnected", "lost"])
@pytest.mark.parametrize("product", PRODUCTS)
def test_a_reconnect_from_another_thread_ends_every_call_of_the_old_link(open_product, product, how):
    dev, emu = open_product(product)
    for cmd in (CMD, POOL, OWED):
        emu.silence(cmd)
    not_connected, lost = ERRORS[transport(product)]
    results = {}
    if how == "reconnected":
        threads = start_waiting_calls(dev, emu, results, not_connected, NOT_CONNECTED)
    else:
        threads = start_waiting_calls(dev, emu, results, lost, None)
    began = time.monotonic()
    if how == "reconnected":
        reconnect(emu, dev)
    else:
        lost_then_reconnected(emu, dev, results)
    for t in threads:
        t.join(LIMIT + 5)
    assert {tag: r[0] for tag, r in results.items()} == dict.fromkeys(TAGS, "ended"), results
    lags = {tag: round(at - began, 3) for tag, (_, at) in results.items()}
    assert max(lags.values()) < AT_ONCE, lags
    assert_next_calls_served(dev, emu, product, began)


@pytest.mark.parametrize("product", PRODUCTS)
def test_a_reconnect_in_the_same_step_of_the_loop_ends_its_waiting_tasks(open_product, product):
    """The tasks cannot run between the disconnect and the connect: when they next run, the connection they
    began on is over, and they end with its error rather than waiting on the new one."""
    dev, emu = open_product(product)
    for cmd in (CMD, POOL):
        emu.silence(cmd)
    not_connected, _ = ERRORS[transport(product)]

    async def main():
        holder = asyncio.create_task(dev._echoPacketWithRetry_async(CMD, [1], 3, LIMIT))
        while not emu.requests(CMD):
            await asyncio.sleep(0.002)
        tasks = [holder, asyncio.create_task(dev._echoPacket_async(CMD, [2], LIMIT)),
                 asyncio.create_task(dev._getReplyFromPool_async(POOL))]
        await asyncio.sleep(0.05)
        began = time.monotonic()
        reconnect(emu, dev)
        done, pending = await asyncio.wait(tasks, timeout=AT_ONCE + 2)
        for t in pending:
            t.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        ended = [t.exception() if t in done else "still waiting" for t in tasks]
        assert all(isinstance(e, not_connected) and str(e).endswith(NOT_CONNECTED) for e in ended), ended
        assert time.monotonic() - began < AT_ONCE + 2
        return began

    began = asyncio.run(main())
    assert_next_calls_served(dev, emu, product, began)


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_pool_read_begun_before_the_first_connect_takes_the_reply_filed_after_it(make_emulator, form):
    """Nothing was sent before the first connection, so a read of the pool begun then is not ended by the
    connect: it takes the reply that comes on the new connection."""
    emu = make_emulator("CorraK")
    emu.mirror(POOL)
    dev = quiet(vozid.CorraK)[0]
    results = []

    def read():
        if form == "blocking":
            results.append(outcome(lambda: results.append(dev._getReplyFromPool(POOL, 3)), Exception))
        else:
            async def wait():
                return await asyncio.wait_for(dev._getReplyFromPool_async(POOL), 3)
            results.append(outcome(lambda: results.append(asyncio.run(wait())), Exception))
    try:
        t = threading.Thread(target=read, daemon=True)
        t.start()
        time.sleep(0.1)
        connect(dev, emu)
        dev._sendPacketWithoutReply(POOL, [5])
        t.join(4)
        assert results == [b"\x05", "returned"], results
    finally:
        quiet(dev.close)

NEXT_LIMIT = 2.0  # the blocking call's own limit, short of the lease of the task's turn (its 5 s and a little)
OWED_USB = 1.0    # how late a USB device may still answer the task's request: its one-second try


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("product", PRODUCTS)
def test_the_first_call_after_a_reconnect_in_a_step_of_the_loop_is_served(open_product, product, form):
    """A task waits for a reply the device does not give, holding its command's turn; in one step of the loop
    the script reconnects and calls that command. The task cannot run while a blocking call holds the loop's
    thread: the end of its connection gives its turn back, so the call never waits for it. Over USB the
    task's request may still be answered through the same endpoints: the call waits until that reply can no
    longer come (a try after the request went, which was by the disconnect at the latest), and no longer."""
    dev, emu = open_product(product)
    emu.silence(CMD)
    not_connected, _ = ERRORS[transport(product)]
    owed = OWED_USB if transport(product) == "usb" else 0.0

    async def main():
        stale = asyncio.create_task(dev.Sys_getSerialNumber_async())
        while not emu.requests(CMD):
            await asyncio.sleep(0.002)
        began = time.monotonic()
        reconnect(emu, dev)
        emu.clear_faults()
        if form == "blocking":
            serial = dev.Sys_getSerialNumber(timeout=NEXT_LIMIT)
        else:
            serial = await dev.Sys_getSerialNumber_async()
        took = time.monotonic() - began
        with pytest.raises(not_connected, match="call connect"):
            await stale
        return serial, took

    serial, took = asyncio.run(main())
    assert isinstance(serial, str) and took < owed + SERVED, took


OWED_CALLS = {("once", "blocking"): lambda dev: dev._echoPacket(CMD, [2], 3),
              ("retry", "blocking"): lambda dev: dev._echoPacketWithRetry(CMD, [2], 3),
              ("once", "async"): lambda dev: dev._echoPacket_async(CMD, [2], 3),
              ("retry", "async"): lambda dev: dev._echoPacketWithRetry_async(CMD, [2], 3, 3)}
OWED_CASES = [pytest.param(product, form, where, id=f"{id_}-{form}-{where}")
              for product, id_ in (("CorraK", "ethernet"), ("TalloB", "usb"))
              for form, where in (("blocking", "thread"), ("async", "same step"), ("async", "thread"))]


@pytest.mark.parametrize("call", ["once", "retry"])
@pytest.mark.parametrize("product, form, where", OWED_CASES)
def test_a_call_waiting_for_an_owed_reply_ends_with_its_connections_error(open_product, product, form, where, call):
    """A call waits for the reply owed to a request that an earlier call gave up on. The script reconnects
    (in one step of the loop, or from a thread while the loop waits for it): over TCP the new connection owes
    nothing, and a USB device's open reads the owed reply, which it held, away. Either way nothing is owed any
    more when the call looks again, but its connection ended: it raises that connection's error, not its own
    time-out, nor None."""
    dev, emu = open_product(product)
    usb = transport(product) == "usb"
    emu.mirror(CMD)
    let_go = threading.Event()
    if usb:
        reply_once_let_go(emu, let_go)  # the device holds it until the next open
    else:
        emu.silence(CMD, times=1)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacket(CMD, [1], 0.01)  # its request is owed a reply for a second
    not_connected, _ = ERRORS[transport(product)]
    results = {}

    def reconnected():
        quiet(dev.disconnect)
        let_go.set()
        if usb:
            held_reply(emu, b"\x01")
        connect(dev, emu)

    def reconnect_from(where):
        if where == "same step":
            reconnected()
        else:
            t = threading.Thread(target=reconnected)
            t.start()
            t.join()

    if form == "blocking":
        caller = threading.Thread(target=lambda: results.update(
            ended=outcome(lambda: OWED_CALLS[call, form](dev), not_connected, NOT_CONNECTED)))
        caller.start()
        time.sleep(0.05)  # it waits for what is owed
        reconnect_from(where)
        caller.join(5)
    else:
        async def main():
            async def ask():
                return await OWED_CALLS[call, form](dev)
            task = asyncio.create_task(ask())
            await asyncio.sleep(0.05)  # it waits for what is owed
            assert not task.done()
            reconnect_from(where)
            try:
                got = await asyncio.wait_for(task, 5)
            except not_connected as e:
                return "ended" if str(e).endswith(NOT_CONNECTED) else repr(e)
            except BaseException as e:  # noqa: BLE001 - the test looks at what it was
                return repr(e)
            return f"returned {got!r}"
        results["ended"] = asyncio.run(main())
    assert results == {"ended": "ended"}


def test_a_call_made_while_a_connects_wake_ups_run_goes_out_on_the_new_connection(open_product):
    """The begin of a new connection wakes the waits it concerns (here: what a new TCP connection no longer
    owes), and an event loop's wake-up runs script code, where another thread may start a call on the new
    connection. By then the connection serves that call: it is sent, not refused as not connected."""
    kit = pytest.importorskip("_vozid_testkit")
    dev, emu = open_product("CorraK")
    emu.silence(CMD, times=1)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacket(CMD, [1], 0.01)  # its request is owed a reply for a second
    quiet(dev.disconnect)
    outcomes = []

    def another_thread_calls():
        def call():
            outcomes.append(outcome(lambda: dev._sendPacketWithoutReply(POOL, [5]), ()))
        t = threading.Thread(target=call)
        t.start()
        t.join()

    kit.on_owed_change(dev, CMD, another_thread_calls)
    connect(dev, emu)
    assert outcomes == ["returned"]
    assert [bytes(r.payload) for r in emu.wait_requests(POOL, 1)] == [b"\x05"]


@pytest.mark.parametrize("product", PRODUCTS)
def test_a_call_in_line_whose_thread_comes_back_after_a_reconnect_ends_with_its_connections_error(open_product,
                                                                                                  product):
    """A blocking call waits in line behind a task that holds the command's turn; its thread is held between a
    wake-up and its look, as on a busy core, until the script has reconnected. Let go, it looks at the
    connection it began on, not at the one open now: it ends with that connection's error at once."""
    kit = pytest.importorskip("_vozid_testkit")
    dev, emu = open_product(product)
    emu.silence(CMD)
    not_connected, _ = ERRORS[transport(product)]
    results = {}
    holder = threading.Thread(target=lambda: results.update(holder=outcome(
        lambda: asyncio.run(dev._echoPacket_async(CMD, [1], 3)), not_connected)))
    holder.start()
    emu.wait_requests(CMD, 1)

    def in_line_call():
        results["in line"] = outcome(lambda: dev._echoPacket(CMD, [2], 3), not_connected, NOT_CONNECTED)
    with kit.WaiterHold(dev, CMD) as hold:
        caller = threading.Thread(target=in_line_call)
        caller.start()
        in_line(dev, 1, CMD)
        assert hold.wait_held(1, 5), "the call in line never woke"
        reconnect(emu, dev)
        t0 = time.monotonic()
        hold.release_first()
        caller.join(5)
        took = time.monotonic() - t0
    holder.join(5)
    assert results == {"holder": "ended", "in line": "ended"}, results
    assert took < AT_ONCE, took
