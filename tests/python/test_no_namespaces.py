"""Where no network namespace can be made (a container's seccomp profile refuses them) and more than
loopback is reachable, the examples and the suites still run on the host's loopback: what needs a
namespace, or port 7 without root, is skipped with its reason; nothing else is."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pytest

import child_kit

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TESTS)
NOBODY = 65534
BROADCASTS = "it broadcasts, and this host's networks are reachable here"
PORT_7 = "7, the product's fixed command port (its clients connect to no other): ports below"
SWITCH = "needs root outside a user namespace to run a command as another user"
# Where the test itself can make no namespace either, what it runs is on the host's network: the examples at
# their fixed addresses and ports, the suites' broadcasts where only loopback is up.
pytestmark = pytest.mark.host_port


@pytest.fixture(scope="module")
def refused():
    """refused(command, user=None) runs `command` under a filter that refuses namespaces, as root or as
    `user`, in a network namespace with a second interface (a veth pair standing for the host's networks:
    the command sees more than loopback, yet nothing it sends can leave) where the test itself may make
    one, else on this host's network; gives the finished process, its output merged, and the folder it had
    for temporary files (`scratch`). `refused.takes_port_7(user)` tells whether `user` (None: the one running
    the tests) may take port 7 there."""
    if not shutil.which("gcc"):
        pytest.skip("gcc is needed to build the filter")
    script = 'ip link set lo up && ip link add v0 type veth peer name v1 && exec "$@"'
    wrap = []
    for flags in ("-n", "-rn"):
        if child_kit.run(["unshare", flags, "sh", "-c", script, "probe", "true"],
                         capture_output=True).returncode == 0:
            wrap = ["unshare", flags, "sh", "-c", script, "namespace"]
            break
    # Another user reaches these folders too: pytest's own temporary folders are the runner's alone.
    with tempfile.TemporaryDirectory(prefix="vozid-no-namespaces-") as d:
        os.chmod(d, 0o755)
        tool = os.path.join(d, "no_namespaces")
        child_kit.run(["gcc", "-O1", "-o", tool, os.path.join(TESTS, "python", "no_namespaces.c")],
                      check=True)

        def run(command, user=None, cwd=TESTS, timeout=300):
            scratch = tempfile.mkdtemp(dir=d)
            os.chmod(scratch, 0o777)
            env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "VOZID_NETWORK"))}
            env.update(TMPDIR=scratch, PYTEST_DEBUG_TEMPROOT=scratch, PYTHONDONTWRITEBYTECODE="1")
            become = []
            if user is not None:
                if os.getuid() != 0 or "-rn" in wrap:
                    pytest.skip(SWITCH)
                become = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
                # Root inside a user namespace (the one a user who is not root runs the suite in) has no
                # other user to become.
                switched = child_kit.run(become + ["true"], capture_output=True, text=True)
                if switched.returncode != 0:
                    pytest.skip(f"{SWITCH}: this user cannot switch to user {user} ({switched.stderr.strip()})")
                if command[0] == sys.executable:
                    command = [python_for(become, env)] + command[1:]
            done = child_kit.run(wrap + [tool] + become + command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=timeout)
            done.scratch = scratch
            return done

        start = int(run(["cat", "/proc/sys/net/ipv4/ip_unprivileged_port_start"]).stdout)
        mine = run([sys.executable, "-c", "import socket; socket.socket().bind(('127.0.0.1', 7))"]).returncode == 0
        run.takes_port_7 = lambda user: start <= 7 or (user is None and mine)
        yield run


def python_for(become, env):
    """This interpreter where `become`'s user may run it, else the system's of the same version with this
    one's packages (an interpreter under root's home is root's alone)."""
    same = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    for python in (sys.executable, shutil.which(same, path="/usr/local/bin:/usr/bin")):
        if python and child_kit.run(become + ["test", "-x", python]).returncode == 0:
            if python != sys.executable:
                env["PYTHONPATH"] = os.pathsep.join([sysconfig.get_paths()["purelib"], env.get("PYTHONPATH", "")])
            return python
    pytest.skip(f"no {same} that an ordinary user may run")


# The one running the tests (root, where the suite runs as CI runs it) and, where that is root, an ordinary one.
USERS = [pytest.param(None, id="this user"), pytest.param(NOBODY, id="ordinary user")]


def test_the_filter_refuses_namespaces(refused):
    done = refused(["sh", "-c", "unshare -n true; unshare -rn true; ../.ci/isolated --can || echo refused"])
    assert done.stdout.count("Operation not permitted") == 2 and "refused" in done.stdout, done.stdout


@pytest.mark.parametrize("user", USERS)
def test_examples_run_on_loopback_and_skip_what_needs_a_namespace(refused, user):
    done = refused([sys.executable, "examples/run_all.py"], user=user, cwd=ROOT)
    out = done.stdout
    wifi = refused.takes_port_7(user)
    assert done.returncode == 0, out
    assert out.splitlines()[-1] == f"examples: {10 + wifi} ran, {2 - wifi} skipped, 0 failed", out
    assert f"discovery.py: skipped: {BROADCASTS}" in out
    assert ("wifi_product.py: skipped" in out) != wifi and (PORT_7 in out) != wifi, out
    assert os.listdir(done.scratch) == [], "an example left its temporary folder"


PYTEST = [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider"]
# A Wi-Fi test in both forms; a broadcasting test; broadcasts from threads of the test's own, which the waiting
# calls of a finder are.
SOME_TESTS = ["python/test_system_wifi.py::test_settings_read_back",
              "python/test_comm_usb_bcst.py::test_discovery_collects_answers"] + [
    f"python/test_lifecycle_turns.py::test_lifecycle_calls_at_once_take_turns[{pair}-finder-4 waiting-{where}]"
    for pair, where in [("close+close", "threads"), ("reconnect+close", "thread and task")]]


@pytest.mark.parametrize("user", USERS)
def test_wifi_and_broadcasting_tests_run_or_skip_with_their_reason(refused, user):
    # As .ci/run runs the suites where no namespace can be made: in parallel workers on the host's network,
    # then the tests that need its fixed ports in one worker.
    parallel = refused(PYTEST + ["-n", "2", "-m", "not host_port"] + SOME_TESTS, user=user)
    alone = refused(PYTEST + ["-n", "1", "-m", "host_port"] + SOME_TESTS, user=user)
    out = parallel.stdout + alone.stdout
    wifi = refused.takes_port_7(user)
    assert (parallel.returncode, alone.returncode) == (0, 0), out
    assert re.search(f"\n{'2 passed' if wifi else '2 skipped'}(, .*)? in ", parallel.stdout), out
    assert re.search("\n3 skipped(, .*)? in ", alone.stdout), out  # warned of the threads the skips ended
    skips = [line for line in alone.stdout.splitlines() if line.startswith("SKIPPED [")]
    assert all(BROADCASTS in line for line in skips), out  # each of the three for its broadcast
    assert sum(int(line[len("SKIPPED ["):line.index("]")]) for line in skips) == 3, out
    assert (PORT_7 in out) != wifi, out


def test_the_emulator_stops_rather_than_serve_a_wifi_product_elsewhere(refused):
    if refused.takes_port_7(NOBODY):
        pytest.skip("an ordinary user may take port 7 here")
    done = refused([sys.executable, "-m", "emulator", "SkyvaX", "--ip", "127.0.0.79"], user=NOBODY, timeout=10)
    assert done.returncode == 1, done.stdout
    assert done.stdout.startswith(f"python -m emulator: cannot listen on 127.0.0.79:{PORT_7} 1024 need root"), \
        done.stdout
