import copy
import gc
import pickle
import sys
import typing

import pydantic
import pytest

from vexa_core import _testing as t


class TestRecord:
    def test_identity(self):
        assert issubclass(t.Record, pydantic.BaseModel)
        assert t.Record.__module__ == "vexa_core._testing" and t.Record.__qualname__ == "Record"
        assert t.Record.__doc__ == "A record for the tests."
        assert list(t.Record.model_fields) == ["name", "size"]
        assert t.Record.describe.__qualname__ == "Record.describe"

    def test_validators_serializers_computed_fields(self):
        r = t.Record(name="abc", size=3)
        assert r.name == "ABC" and r.double == 6
        assert r.model_dump() == {"name": "ABC", "size": "size=3", "double": 6}
        assert r.model_dump_json() == '{"name":"ABC","size":"size=3","double":6}'
        with pytest.raises(pydantic.ValidationError):
            t.Record(size=1)
        with pytest.raises(pydantic.ValidationError, match="size must not be negative"):
            t.Record(name="x", size=-1)

    def test_configuration_names_native_functions_only_when_needed(self):
        assert t.Record.model_config["ignored_types"] == (type(t.signature_probe),)
        assert "ignored_types" not in t.PlainRecord.model_config

    def test_model_config_is_copied_not_kept(self):
        config = pydantic.ConfigDict(frozen=True)
        model = t.make_model(config)
        assert model.model_config["frozen"] is True
        assert model.model_config["ignored_types"] == (type(t.signature_probe),)
        del model
        gc.collect()
        # pydantic may cache the first configuration it sees; further classes must add nothing.
        before = sys.getrefcount(config)
        for _ in range(3):
            t.make_model(config)
        gc.collect()
        assert sys.getrefcount(config) == before

    def test_pickle_copy_and_schema(self):
        r = t.Record(name="x", size=2)
        assert pickle.loads(pickle.dumps(r)) == r
        assert copy.deepcopy(r) == r and r.model_copy(update={"size": 5}).size == 5
        schema = t.Record.model_json_schema()
        assert schema["title"] == "Record" and schema["required"] == ["name"]
        assert schema["description"] == "A record for the tests."

    def test_python_subclass_reaches_native_methods(self):
        class Sub(t.Record):
            extra: int = 0

            def describe(self):
                return "sub " + super().describe()

        s = Sub(name="x", extra=1)
        assert s.describe() == "sub Record X" and s.name == "X"
        assert pickle.loads(pickle.dumps(t.Record(name="y"))).describe() == "Record Y"


class TestOtherKinds:
    def test_generic(self):
        assert t.Box.__orig_bases__[0].__origin__ is typing.Generic
        assert t.Box.__parameters__[0].__name__ == "T"
        assert t.Box[int](5).item == 5 and typing.get_args(t.Box[int]) == (int,)

    def test_exception_class(self):
        assert issubclass(t.ProbeError, ValueError)
        assert t.ProbeError.__module__ == "vexa_core._testing" and t.ProbeError.__doc__ == "An error for the tests."
        err = pickle.loads(pickle.dumps(t.ProbeError("bad", 1)))
        assert type(err) is t.ProbeError and err.args == ("bad", 1)

        class Sub(t.ProbeError):
            pass

        with pytest.raises(t.ProbeError):
            raise Sub("x")


class TestSuperCalls:
    @pytest.mark.parametrize("method, expected", [("one", (0,)), ("nine", tuple(range(9)))])
    def test_arguments_reach_the_base_method(self, method, expected):
        class Base:
            def target(self, *args):
                return args

        assert getattr(t.make_super_probe(Base)(), method)() == expected


# Runs in a fresh interpreter: without a strong hold on the MRO being walked, the look-up reads a freed
# tuple and the process may die. `use` (defined before it) names the library's look-up to run; prints the
# statement's outcome, then the library's.
MRO_SWAPPED_DURING_LOOKUP = """
import asyncio

from vexa_core import _testing as t

names = {"with": ("__enter__", "__exit__"), "async with": ("__aenter__", "__aexit__"), "super()": ("target",)}[use]


class Real:
    def __enter__(self):
        return "entered"

    def __exit__(self, *exc):
        return None

    async def __aenter__(self):
        return "entered"

    async def __aexit__(self, *exc):
        return None

    def target(self, *args):
        return ("Real.target", *args)


class Other:
    pass


def swapping(make):
    # A class whose MRO holds, before Real, a dict key that hashes as each looked-up name; the first
    # comparison with one assigns the class's __bases__, which releases its old MRO, and fills the
    # freed memory with tuples of ints.
    class Key(str):
        __hash__ = str.__hash__
        swapped = False

        def __eq__(self, other):
            if not Key.swapped:
                Key.swapped = True
                size = len(cls.__mro__)
                cls.__bases__ = (Other,)
                Key.filler = [tuple(range(size)) for _ in range(100)]
            return False

    colliding = type("Colliding", (), {Key(name): None for name in names})
    cls = make(type("Mid", (colliding, Real), {}))
    return cls


async def async_with_statement(manager):
    async with manager as value:
        return value


def with_statement(manager):
    with manager as value:
        return value


def python_super_probe(base):
    class Probe(base):
        def one(self):
            return super().target(0)

    return Probe


def manager(base):
    return type("Manager", (base,), {})


runs = {
    "with": [lambda: with_statement(swapping(manager)()), lambda: t.run_with(swapping(manager)(), lambda: "body")],
    "async with": [lambda: asyncio.run(async_with_statement(swapping(manager)())),
                   lambda: asyncio.run(t.run_async_with(swapping(manager)(), lambda value: asyncio.sleep(0, value)))],
    "super()": [lambda: swapping(python_super_probe)().one(), lambda: swapping(t.make_super_probe)().one()],
}[use]
for run in runs:
    try:
        print(repr(("returned", run())))
    except Exception as exc:
        print(repr(("raised", type(exc), str(exc))))
"""


class TestMroLookup:
    @pytest.mark.parametrize("use, statement", [
        ("with", ("raised", TypeError,
                  "'Manager' object does not support the context manager protocol (missed __exit__ method)")),
        ("async with", ("raised", TypeError, "'Manager' object does not support the asynchronous context manager "
                                             "protocol (missed __aexit__ method)")),
        ("super()", ("returned", ("Real.target", 0))),
    ])
    def test_bases_assigned_during_the_lookup(self, run_python, use, statement):
        """A class-dict key's __eq__ may assign __bases__ while the MRO is walked: the walk goes on over the
        MRO it started with, as the interpreter's does, so the library finds what the statement finds."""
        done = run_python(f"use = {use!r}\n" + MRO_SWAPPED_DURING_LOOKUP)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [repr(statement)] * 2


# Runs in a fresh interpreter, where a read of freed memory kills the process rather than the test run. The
# attribute that super() finds is a descriptor whose class dict holds, before its __get__, a key that hashes
# as "__get__": looking up __get__ compares with it, which moves the instance to another class, collects the
# class it had and fills the freed memory. super() holds that class while it binds, so __get__ gets it as
# the owner. Prints what the method bound by super() returns, for Python's super() and the library's.
CLASS_FREED_WHILE_BOUND = """
import gc

from vexa_core import _testing as t


class Other:
    pass


class Key(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        moving = state.pop("moving", None)
        if moving is not None:
            moving.__class__ = Other
            gc.collect()
            state["filler"] = [type("Filler" + "_" * 20, (Other,), {}) for _ in range(100)]
        return False


def bind(self, obj, owner):
    return lambda *args: (owner.__name__, *args)


def python_super_probe(base):
    class Probe(base):
        def one(self):
            return super().target(0)

    return Probe


state = {}
for make in [python_super_probe, t.make_super_probe] * 2:
    # A new descriptor class each time: the interpreter caches what a class's look-up found.
    binder = type("Binder", (), {Key("__get__"): None, "__get__": bind})
    real = type("Real", (), {"target": binder()})
    obj = type("Sub", (make(real),), {})()
    state["moving"] = obj
    print(repr(obj.one()))
    gc.collect()
"""


class TestSuperBinding:
    def test_class_freed_while_the_attribute_binds(self, run_python):
        """The library's super() binds the attribute to the class the instance had, held as Python's
        super() holds it, though the descriptor's own look-up moves the instance to another class."""
        done = run_python(CLASS_FREED_WHILE_BOUND)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [repr(("Sub", 0))] * 4


# `replaced` stands for types.prepare_class in a fresh interpreter; the first class the library makes then
# goes through it, as the same replacement reaches types.new_class.
PREPARE_CLASS_REPLACED = """
import importlib
import types

real = types.prepare_class
types.prepare_class = lambda name, bases=(), kwds=None: replaced(*real(name, bases, kwds))
show(outcome(lambda: types.new_class("Probe", (), {}) and "made"))
show(outcome(lambda: importlib.import_module("vexa_core._testing").Record and "made"))
"""


class TestPrepareClassReplaced:
    @pytest.mark.parametrize("replaced, expected", [
        ("lambda meta, ns, kwds: [meta, ns, kwds]", ("returned", "made")),
        ("lambda meta, ns, kwds: iter((meta, ns, kwds))", ("returned", "made")),
        ("lambda meta, ns, kwds: (meta, ns)",
         ("raised", "ValueError", "not enough values to unpack (expected 3, got 2)")),
        ("lambda meta, ns, kwds: (meta, ns, kwds, None)",
         ("raised", "ValueError", "too many values to unpack (expected 3)")),
        ("lambda meta, ns, kwds: None", ("raised", "TypeError", "cannot unpack non-iterable NoneType object")),
    ])
    def test_result_unpacked_as_new_class_does(self, run_hostile, replaced, expected):
        assert run_hostile(f"replaced = {replaced}\n" + PREPARE_CLASS_REPLACED) == [repr(expected)] * 2

    def test_keywords_that_are_no_mapping(self, run_hostile):
        in_python, made_here = run_hostile("replaced = lambda meta, ns, kwds: [meta, ns, list(kwds.items())]\n"
                                           + PREPARE_CLASS_REPLACED)
        for shown in (in_python, made_here):
            assert shown.startswith("('raised', 'TypeError', ")
            assert shown.endswith("() argument after ** must be a mapping, not list')")
