"""The module's public surface against its checked-in snapshot (tests/surface/vozid.txt)."""
import difflib
import os
import sys

import vozid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "surface"))
import generate  # noqa: E402

REGENERATE = ("the module's surface differs from tests/surface/vozid.txt; if the change is meant, regenerate it "
              "with `PYTHONPATH=<build dir> python3 tests/surface/generate.py` and commit the diff")


def test_surface_matches_the_snapshot():
    with open(generate.SNAPSHOT) as f:
        expected = f.read()
    live = generate.surface(vozid)
    if live != expected:
        diff = difflib.unified_diff(expected.splitlines(), live.splitlines(), "snapshot", "module", lineterm="", n=1)
        lines = list(diff)
        shown = "\n".join(lines[:80] + (["... %d more diff lines" % (len(lines) - 80)] if len(lines) > 80 else []))
        raise AssertionError(REGENERATE + "\n" + shown)
