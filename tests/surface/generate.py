"""The public surface of the module as text: every module global in load order, and for each class its
bases and its own members in definition order, with signatures, coroutine flags and docstrings.

    PYTHONPATH=<build dir> python3 tests/surface/generate.py      # rewrites tests/surface/vozid.txt

The checked-in text is compared with the live module by tests/python/test_surface.py, so a change of
surface shows as a diff in review.
"""
import inspect
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SNAPSHOT = os.path.join(HERE, "vozid.txt")

SCALARS = (bool, int, float, str, bytes, type(None))
# Set by the interpreter for every class; the docstring is shown on its own.
CLASS_NOISE = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}


def value_text(value):
    if isinstance(value, SCALARS):
        return repr(value)
    if isinstance(value, (list, tuple, dict, set, frozenset)):
        return "%s of %d" % (type(value).__name__, len(value))
    return type(value).__name__


def signature_text(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError):
        return "(?)"


def doc_lines(obj, indent):
    doc = obj.__doc__ if isinstance(obj, (type, property)) else getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return []
    # Trailing blanks are dropped, so that an editor's clean-up does not change the snapshot.
    return [(indent + "| " + line).rstrip() for line in doc.split("\n")]


def function_lines(name, f, indent, prefix=""):
    kind = "async def" if inspect.iscoroutinefunction(f) else "def"
    return [indent + prefix + kind + " " + name + signature_text(f)] + doc_lines(f, indent + "    ")


def member_lines(name, value):
    pad = "    "
    if isinstance(value, classmethod):
        return function_lines(name, value.__func__, pad, "classmethod ")
    if isinstance(value, staticmethod):
        return function_lines(name, value.__func__, pad, "staticmethod ")
    if isinstance(value, property):
        return [pad + "property " + name] + doc_lines(value, pad + "    ")
    if callable(value) and not isinstance(value, type):
        return function_lines(name, value, pad)
    return [pad + name + " = " + value_text(value)]


def class_lines(name, cls):
    bases = ", ".join(b.__name__ if b.__module__ in (cls.__module__, "builtins") else b.__module__ + "." +
                      b.__qualname__ for b in cls.__bases__)
    out = ["class %s(%s)" % (name, bases)] + doc_lines(cls, "    ")
    for member, value in vars(cls).items():
        if member not in CLASS_NOISE:
            out += member_lines(member, value)
    return out


def surface(module):
    out = []
    for name, value in vars(module).items():
        if name.startswith("__") and name not in ("__version__", "__all__"):
            continue
        if isinstance(value, types.ModuleType):
            out.append("import %s as %s" % (value.__name__, name))
        elif isinstance(value, type):
            out += class_lines(name, value)
        elif callable(value):
            out += function_lines(name, value, "")
        else:
            out.append(name + " = " + value_text(value))
    return "\n".join(out) + "\n"


def main():
    import vozid
    with open(SNAPSHOT, "w") as f:
        f.write(surface(vozid))
    print("wrote %s from %s" % (os.path.relpath(SNAPSHOT), vozid.__file__))


if __name__ == "__main__":
    sys.exit(main())
