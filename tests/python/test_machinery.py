"""The function, class and coroutine machinery, through the test kit module and the real module."""
import asyncio
import gc
import importlib.util
import inspect
import sys
import warnings
import weakref

import pytest

import child_kit
import vozid

kit = pytest.importorskip("_vozid_testkit")


@pytest.mark.parametrize("call, message", [
    (lambda: kit.plain(), "plain() missing 1 required positional argument: 'list_'"),
    (lambda: kit.plain(1, 2, 3, 4), "plain() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: kit.plain(1, list_=2), "plain() got multiple values for argument 'list_'"),
    (lambda: kit.plain(1, zz=2), "plain() got an unexpected keyword argument 'zz'"),
    (lambda: kit.Base().hello(), "Base.hello() missing 1 required positional argument: 'who'"),
    (lambda: kit.Base().hello(1, 2), "Base.hello() takes 2 positional arguments but 3 were given"),
])
def test_wrong_calls_raise_pythons_own_texts(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_one_parameter_conversions_take_their_argument_by_name_too():
    assert str(inspect.signature(vozid.convert2U8ToU16)) == "(int_list)"
    assert vozid.convert2U8ToU16([1, 2]) == vozid.convert2U8ToU16(int_list=[1, 2]) == 258
    assert vozid.convertStrToU8List(str_="AB") == [65, 66]


def test_arguments_by_position_name_and_star():
    assert kit.echo(1) == [1, 5, [], (), {}]
    assert kit.echo(1, 2, 3, 4, x=5) == [1, 2, 3, (4,), {"x": 5}]
    assert kit.echo(c=3, a=1) == [1, 5, 3, (), {}]


def test_defaults_are_made_once_and_shared():
    assert kit.echo(1)[2] is kit.echo(2)[2]
    assert kit.echo.__defaults__ == (5, [])
    kit.CONST = 99
    try:
        assert kit.echo(1)[1] == 5
    finally:
        kit.CONST = 5


def test_function_attributes_and_signature():
    f = kit.Base.hello
    assert (f.__name__, f.__qualname__, f.__module__) == ("hello", "Base.hello", "vozid")
    assert f.__globals__ is vars(kit)
    assert f.__kwdefaults__ is None and f.__doc__ is None
    assert f.__code__.co_argcount == 2 and f.__code__.co_varnames[:2] == ("self", "who")
    assert str(inspect.signature(kit.echo)) == "(a, b=5, c=[], *args, **kwargs)"
    assert str(inspect.signature(kit.plain)) == "(list_, lower=0, upper=1)"
    assert str(inspect.signature(kit.Base().twice_later)) == "(value, delay=0, timeout=3)"


def test_coroutine_flags_are_exact():
    assert asyncio.iscoroutinefunction(kit.Base_async.twice_later_async)
    assert not asyncio.iscoroutinefunction(kit.Base.twice_later)
    if sys.version_info < (3, 10):
        return  # inspect recognises only its own function type before 3.10
    assert inspect.iscoroutinefunction(kit.Base_async.twice_later_async)
    assert asyncio.iscoroutinefunction(kit.Sub().twice_later_async)
    assert not inspect.iscoroutinefunction(kit.Base.twice_later)
    assert not inspect.iscoroutinefunction(kit.echo)


def test_binding_through_instance_and_class():
    b = kit.Base()
    assert b.hello.__self__ is b and b.hello.__func__ is kit.Base.hello
    assert kit.Base.__dict__["hello"] is kit.Base.hello
    assert kit.Base.hello(b, "x") == "base:x"


def test_classes_properties_classmethods_and_super():
    assert kit.Sub.__mro__ == (kit.Sub, kit.Base, kit.Base_async, object)
    assert (kit.Base.__doc__, kit.Sub.__doc__, kit.Base.__module__) == ("Base doc", None, "vozid")

    class Mine(kit.Sub):
        offset = 1

    m = Mine()
    # super() inside Sub.hello starts after Sub even for a script's subclass.
    assert m.hello("y") == "sub>base:y"
    assert m.value == 43
    assert Mine.name_of() == "Mine"


def test_blocking_op_and_call_through_self():
    s = kit.Sub()
    assert s.twice_later(4) == 8
    assert s.twice_twice(5) == 20

    class Override(kit.Sub):
        def twice_later(self, value, delay=0, timeout=3):
            return 100

        async def twice_later_async(self, value, delay=0):
            await asyncio.sleep(0)
            return 1000

    o = Override()
    assert o.twice_twice(1) == 200
    assert asyncio.run(o.twice_twice_async(1)) == 2000


def test_coroutines_under_asyncio():
    s = kit.Sub()

    async def main():
        assert await s.twice_later_async(21, 0.01) == 42
        assert await asyncio.gather(s.twice_later_async(1, 0.01), s.twice_twice_async(2, 0.01)) == [2, 8]
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(s.twice_later_async(1, 5), 0.05)
        task = asyncio.ensure_future(s.twice_later_async(1, 5))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        c = s.twice_later_async(3)
        assert await c == 6
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await c
        pending = s.twice_later_async("x")  # checks run when awaited, not when created
        with pytest.raises(TypeError, match="value must be an int"):
            await pending

    asyncio.run(main())


def test_never_awaited_coroutine_warns():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        kit.Sub().twice_later_async(1)
        gc.collect()
    assert any("coroutine 'Base_async.twice_later_async' was never awaited" in str(w.message) for w in seen)


@pytest.mark.parametrize("step", [lambda coro: None, lambda coro: coro.send(None)], ids=["created", "suspended"])
def test_an_object_keeping_its_own_pending_coroutine_is_collected(step):
    holder = kit.Sub()
    holder.pending = holder.twice_later_async(1)
    step(holder.pending)  # delay 0: waits once on asyncio.sleep(0), which needs no loop
    gone = weakref.ref(holder)
    del holder
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        gc.collect()
    assert gone() is None


def test_import_twice_gives_the_same_module():
    import importlib
    assert importlib.import_module("vozid") is vozid
    out = child_kit.run([sys.executable, "-c", "import vozid, sys; m = vozid; del sys.modules['vozid'];"
                         "import vozid; print(vozid is m)"], capture_output=True, text=True)
    assert out.stdout.strip() == "True", out.stderr


def test_module_names_and_identity():
    assert (vozid.PKG_NAME, vozid.PKG_FULL_NAME, vozid.__version__) == ("vozid", "ZEL Python driver", "2.1.7")
    assert vozid.__all__[-3:] == ["Error", "ZELWarning", "printGenericError"]
    assert vozid.__test__ == {}
    import collections
    import usb
    import usb.backend.libusb1
    assert vozid.clt is collections and vozid.pyusb is usb and vozid.libusb1 is usb.backend.libusb1


def run_python(code):
    return child_kit.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_a_failed_load_leaves_nothing_and_can_be_retried():
    out = run_python(
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n    import vozid\nexcept ImportError as e:\n    print('failed', 'vozid' in sys.modules)\n"
        "del sys.modules['numpy']\n"
        "import vozid\nprint(vozid.__version__, vozid.np.__name__)\n")
    assert out.stdout.split() == ["failed", "False", "2.1.7", "numpy"], out.stderr


# The module that makes sub-interpreters: _interpreters from 3.13 on, which returns a script's error rather
# than raising it. The second interpreter shares the first one's GIL: in one with a GIL of its own (the
# default from 3.12 on) the import machinery would refuse the module before the module is asked.
SUBINTERPRETERS = [("_interpreters", "sub.create('legacy')"), ("_xxsubinterpreters", "sub.create(isolated=False)")]


def test_a_second_interpreter_is_refused():
    found = [(name, create) for name, create in SUBINTERPRETERS if importlib.util.find_spec(name)]
    if not found:
        pytest.skip("this interpreter has no module that makes sub-interpreters")
    name, create = found[0]
    out = run_python(
        f"import vozid, {name} as sub\n"
        f"try:\n    error = sub.run_string({create}, 'import vozid')\n"
        "except Exception as e:\n    error = e\n"
        "print(getattr(error, 'msg', error))\n")
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." \
        in out.stdout, out.stderr


def test_block_rows_make_both_forms_in_order():
    members = lambda cls: [n for n in vars(cls) if not n.startswith("__")]
    assert members(kit.RowChecks) == ["check"]
    assert members(kit.Rows) == ["double", "triple", "seen", "forward", "forward_plain", "broken"]
    assert members(kit.Rows_async) == ["double_async", "thrice_async", "seen_async", "forward_async",
                                       "broken_async"]
    assert str(inspect.signature(kit.Rows.triple)) == "(self, value=1, timeout=3)"
    assert str(inspect.signature(kit.Rows.forward_plain)) == "(self)"
    assert str(inspect.signature(kit.Rows_async.thrice_async)) == "(self, value=1)"
    assert inspect.iscoroutinefunction(kit.Rows_async.double_async)
    assert kit.Rows.double.__doc__ == kit.Rows_async.double_async.__doc__ == "Twice the value."


def test_one_body_serves_its_rows_by_their_data_and_argument_names():
    both = type("Both", (kit.Rows, kit.Rows_async), {})()
    assert (both.double(value=4), both.triple()) == (8, 3)
    assert asyncio.run(both.double_async(5)) == 10
    assert asyncio.run(both.thrice_async(value=2)) == 6
    with pytest.raises(SystemError, match="has no parameter 'nope'"):
        both.broken()


def test_the_blocking_timeout_travels_with_calls_through_self():
    both = type("Both", (kit.Rows, kit.Rows_async), {})()
    assert both.forward(timeout=7) == 7
    assert both.forward() == 3
    assert both.forward_plain() == 3          # a caller without a timeout passes none on
    assert asyncio.run(both.forward_async()) is None


def test_names_are_checked_against_the_module():
    kit.check_names({**vars(vozid), "NO_SUCH_COMMAND_CODE": 1})
    with pytest.raises(ImportError, match="global 'NO_SUCH_COMMAND_CODE'"):
        kit.check_names(dict(vars(vozid)))
    with pytest.raises(ImportError, match="method '_setDIOCurrent'"):
        # Without the digital I/O classes and the products made of them.
        kit.check_names({k: v for k, v in vars(vozid).items()
                         if not (isinstance(v, type) and issubclass(v, (vozid.DIOModule, vozid.DIOModule_async)))}
                        | {"NO_SUCH_COMMAND_CODE": 1})


class _Pending:
    """An awaitable that stays pending and records what is thrown into it; it may swallow GeneratorExit."""

    def __init__(self, swallow):
        self.swallow, self.thrown = swallow, []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "pending"

    def send(self, value):
        return "pending"

    def throw(self, typ, val=None, tb=None):
        exc = typ if isinstance(typ, BaseException) else (val if isinstance(val, BaseException) else typ())
        self.thrown.append(type(exc))
        if self.swallow:
            return "still pending"
        raise exc


@pytest.mark.parametrize("swallow", [False, True])
def test_closing_a_started_coroutine_throws_into_what_it_awaits(swallow):
    pending = _Pending(swallow)

    class Probe(kit.Sub):
        def twice_later_async(self, value, delay=0):
            return pending

    coro = Probe().twice_twice_async(1)
    assert coro.send(None) == "pending"
    if swallow:
        with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
            coro.close()
    else:
        assert coro.close() is None
    assert pending.thrown == [GeneratorExit]
