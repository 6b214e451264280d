"""A script that ends while a C call of its own holds the GIL (a big sort, a join, a regular expression
over much text: no Python code runs in such a call to let other threads in): the process exits by itself,
with the script's status and nothing on stderr, whatever the library's threads were doing then.

A C function called through ctypes' PyDLL keeps the GIL for as long as it runs: usleep() stands for such a
call, for a known time on any machine. Each run is a child process; the runs of a case go at once, and a
run that hangs is ended."""
from exit_kit import failed_runs, run_script

CMD = 0x40
RUNS = 8
STATUS = 3
WITHIN = 60  # seconds for all the runs of a case; one takes about 8

# Threads wait for replies that never come, in slices that end often. The exit handlers registered after
# the import run before the library's own: the first lets four threads of the script begin calls that hold
# the GIL for longer than the exit waits for the library's threads (1 s), the second holds the GIL itself
# a while, so that every waiter's slice ends and it waits for the GIL, having passed the library's door
# before it closes. The exit's wait then times out behind the long calls, and the interpreter finalizes
# while waiters still wait for the GIL; when an object freed then lets the GIL go, the interpreter ends
# those threads by unwinding from their wait. Between the hold and the door, only a little Python code
# runs (logging, imported first, has its exit handler run after the library's), and a long switch interval
# keeps the waiting threads from taking the GIL from it.
WAITERS_SCRIPT = """\
import atexit, ctypes, logging, sys, threading, time, types
hold_gil = ctypes.PyDLL(None).usleep
import vozid

dev = vozid.{product}()
dev.connect({target}, verbose=False)
go = threading.Event()


class SlowToFree:
    def __del__(self, sleep=time.sleep):
        sleep(0.2)


def wait_for_reply():
    while True:
        dev._echoPacket({cmd}, [1], 100)


def hold_gil_at_exit():
    go.wait()
    hold_gil(1_500_000)


for _ in range(8):
    threading.Thread(target=wait_for_reply, daemon=True).start()
for _ in range(4):
    threading.Thread(target=hold_gil_at_exit, daemon=True).start()
atexit.register(hold_gil, 200_000)
atexit.register(go.set)
sys.setswitchinterval(0.3)
time.sleep(0.3)
# Freed while the interpreter finalizes (the waiters keep the main module's own objects alive).
sys.modules["freed_at_exit"] = types.ModuleType("freed_at_exit")
sys.modules["freed_at_exit"].obj = SlowToFree()
sys.exit({status})
"""


def test_threads_waiting_for_the_gil_when_the_interpreter_finalizes_end_with_the_process(make_emulator):
    emu = make_emulator("CorraK")
    emu.silence(CMD)
    source = WAITERS_SCRIPT.format(product=emu.product, target=f"{emu.ip!r}, {emu.cmd_port}", cmd=CMD,
                                   status=STATUS)
    assert failed_runs([run_script(source) for _ in range(RUNS)], STATUS, within=WITHIN) == []


# An event loop that cannot watch descriptors is told of a reply by the receiving thread itself, with the
# GIL. The reply comes while the script's last exit handler (registered first, so it runs after the
# library's) holds the GIL: the receiving thread must not ask for it then, since the interpreter, which
# finalizes next, would end or keep a thread that waits for it, and the process's end joins that thread.
LOOP_SCRIPT = """\
import atexit, ctypes
atexit.register(ctypes.PyDLL(None).usleep, 1_000_000)
import asyncio, sys, threading, time
import vozid


class NoReaders(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


dev = vozid.{product}()
dev.connect({target}, verbose=False)
asking = threading.Event()


async def ask():
    asking.set()
    await dev._echoPacket_async({cmd}, [1], 100)


threading.Thread(target=lambda: NoReaders().run_until_complete(ask()), daemon=True).start()
asking.wait(10)
time.sleep(0.1)  # the request is sent
sys.exit({status})
"""


def test_a_reply_to_an_event_loop_while_the_script_ends_leaves_the_exit_alone(make_emulator):
    emu = make_emulator("CorraK")
    emu.delay(CMD, 0.5)
    source = LOOP_SCRIPT.format(product=emu.product, target=f"{emu.ip!r}, {emu.cmd_port}", cmd=CMD,
                                status=STATUS)
    assert failed_runs([run_script(source) for _ in range(RUNS)], STATUS, within=WITHIN) == []
