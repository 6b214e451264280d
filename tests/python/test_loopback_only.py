"""Where more than loopback is reachable (no network namespace with only loopback could be made), the tests
that would broadcast skip themselves, saying why, and the rest run."""
import os
import sys

import pytest

import child_kit

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def in_namespace_with_a_second_interface(*command):
    """Runs `command` in a network namespace of its own where a veth pair stands for the host's networks:
    the tests see more than loopback, yet nothing they send can leave."""
    script = 'ip link set lo up && ip link add v0 type veth peer name v1 && exec "$@"'
    return child_kit.run(["unshare", "-rn", "sh", "-c", script, "namespace", *command], cwd=TESTS,
                         capture_output=True, text=True, timeout=120)


def test_a_broadcasting_test_skips_where_the_hosts_networks_are_reachable():
    probe = in_namespace_with_a_second_interface("true")
    if probe.returncode != 0:
        pytest.skip("cannot make a network namespace with a second interface here: " + probe.stderr.strip())
    run = in_namespace_with_a_second_interface(
        sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", "python/test_comm_usb_bcst.py",
        "-k", "discovery_collects_answers or bind_conflict")
    assert "1 passed, 1 skipped" in run.stdout, run.stdout + run.stderr
    assert "it broadcasts, and this host's networks are reachable here" in run.stdout
