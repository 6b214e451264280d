"""Calls every public callable of the module with hostile arguments and reports what must never reach a
script: a SystemError, or a message of the binding layer. Run as
    python hostile_calls.py BATCH NBATCHES PROGRESS_FILE FINDINGS_FILE
it writes one JSON list of findings; a crash shows as the process dying, and PROGRESS_FILE then names the
call it died in. What the library prints goes to standard output as usual."""
import asyncio
import inspect
import json
import math
import sys
import warnings

import numpy as np

import vozid

BINDING_TEXTS = ("Unable to cast", "incompatible function arguments", "pybind11", "C++ type",
                 "Unable to convert", "returned a result with an exception set", "returned NULL without")


class BadIndex:
    def __index__(self):
        raise ArithmeticError("no index")

    def __int__(self):
        raise ArithmeticError("no int")


class BadBool:
    def __bool__(self):
        raise ArithmeticError("no truth")


class BadSeq:
    def __len__(self):
        raise ArithmeticError("no len")

    def __iter__(self):
        raise ArithmeticError("no iter")

    def __getitem__(self, i):
        raise ArithmeticError("no item")


HOSTILE = [
    None, True, 0, -1, 255, 256, 2**31, 2**64, -2**64, 1.5, -0.0, math.nan, math.inf, "", "x", "\udc80", "é😀",
    b"\x00\xff", bytearray(2), [], [None], [-1], [2**40], [1.5], ["a"], (1, 2), {}, {1: 2}, {1, 2},
    np.int64(3), np.float32(1.5), np.array([1, 2]), np.array([[1.0]]), object(), BadIndex(), BadBool(), BadSeq(),
]


def callables():
    """(label, function, owner class or None) for every public callable, in a stable order."""
    out = []
    for name in sorted(vars(vozid)):
        obj = getattr(vozid, name)
        if inspect.isclass(obj) and obj.__module__ == "vozid":
            for m, f in vars(obj).items():
                if callable(f) and not (m.startswith("__") and m != "__init__"):
                    out.append((f"{name}.{m}", f, obj))
        elif callable(obj) and getattr(obj, "__module__", None) == "vozid":
            out.append((name, obj, None))
    return out


def instance(cls):
    """An object of a class that combines `cls` with an Ethernet device, its module constructor not run."""
    if issubclass(cls, BaseException):
        return None
    bases = (cls,) if issubclass(cls, vozid.Device) else (vozid.ETHDevice, cls)
    try:
        combo = type("Fuzzed" + cls.__name__, bases, {"__init__": lambda self: None})
        obj = combo()
        vozid.ETHDevice.__init__(obj, verbose=False)
        return obj
    except Exception:
        return None


def arg_sets(fn):
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return [()]
    params = [p for p in sig.parameters.values()
              if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.name not in ("self", "cls")]
    n = len(params)
    # An int is a valid file name to the host (an open descriptor): never hand one to a file parameter.
    files = {i for i, p in enumerate(params) if any(w in p.name.lower() for w in ("file", "path"))}
    # A wait asked for is a wait granted: time parameters get no long or endless waits.
    waits = {i for i, p in enumerate(params) if any(w in p.name.lower() for w in ("timeout", "delay", "time"))}
    # Likewise a size asked for is a size granted: no lists of billions of items.
    sizes = {i for i, p in enumerate(params)
             if any(w in p.name.lower() for w in ("width", "length", "size", "num", "count", "len"))}

    def value(h, i):
        if i in files and isinstance(h, (int, np.integer, BadIndex)):
            return "fuzzed.out"
        if i in waits and isinstance(h, (int, float, np.integer, np.floating)) and not h < 2:
            return 0.05
        if i in sizes and isinstance(h, (int, np.integer)) and 2**16 < h < 2**63:
            return 2**16
        return h

    sets = []
    for h in HOSTILE:
        sets.append(tuple(value(h, i) for i in range(n)))
        for i in range(n):
            sets.append(tuple(value(h, j) if j == i else value(0, j) for j in range(n)))
    sets.append(tuple([0] * (n + 3)))  # too many
    return sets


def run_one(fn, args):
    r = fn(*args)
    if inspect.iscoroutine(r) or type(r).__name__ == "coroutine" or hasattr(r, "__await__"):
        asyncio.run(asyncio.wait_for(_await(r), 2))


async def _await(r):
    return await r


def main():
    batch, nbatches, progress, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    warnings.simplefilter("ignore")
    for k, v in {"PACKET_TIMEOUT": 0.05, "RETRY_TIMEOUT": 0.01, "CONNECTION_TIMEOUT": 0.1}.items():
        setattr(vozid, k, v)
    findings = []
    todo = [c for i, c in enumerate(callables()) if i % nbatches == batch]
    objects = {}
    with open(progress, "w") as prog:
        for label, fn, owner in todo:
            if owner is not None and label.split(".")[1] != "__init__" and not isinstance(
                    inspect.getattr_static(owner, label.split(".")[1]), (staticmethod, classmethod)):
                if owner not in objects:
                    objects[owner] = instance(owner)
                obj = objects[owner]
                if obj is None:
                    continue
                fn = getattr(obj, label.split(".")[1])
            elif owner is not None and label.endswith(".__init__"):
                obj = instance(owner)
                if obj is None:
                    continue
                fn = getattr(obj, "__init__")
            for args in arg_sets(fn):
                prog.write(f"{label} {args!r:.200}\n")
                prog.flush()
                try:
                    run_one(fn, args)
                except SystemError as e:
                    findings.append([label, repr(args)[:200], f"SystemError: {e}"])
                except BaseException as e:  # noqa: B902 - every error a script can catch is fine
                    text = str(e)
                    if any(t in text for t in BINDING_TEXTS):
                        findings.append([label, repr(args)[:200], f"{type(e).__name__}: {text[:200]}"])
    for obj in objects.values():
        try:
            obj.close(verbose=False)
        except Exception:
            pass
    with open(out, "w") as f:
        json.dump(findings, f)


if __name__ == "__main__":
    main()
