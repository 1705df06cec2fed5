import asyncio
import collections
import enum
import inspect
import math

import pytest

from vexa_core.constants import EventType
from vexa_core.schema import dynamic_component as dc
from vexa_core.schema.dynamic_component import Lazy, LazyMode

UNSAFE = dc._UNSAFE
canon = dc._canonicalize_for_cache
Point = collections.namedtuple("Point", "x y")


class Color(enum.StrEnum):
    RED = "red"


class Size(enum.IntEnum):
    BIG = 3


class Err:
    """An expected error row of a table: the exception type and its exact text."""

    def __init__(self, kind, text):
        self.kind, self.text = kind, text

    def check(self, call):
        with pytest.raises(self.kind) as info:
            call()
        assert str(info.value) == self.text


def run(coro):
    return asyncio.run(coro)


class TestModule:
    def test_names(self):
        assert dc.__doc__.startswith("Dynamic runtime component wrapper and lazy constructor bindings.")
        assert dc.CanonicalValue is object
        assert type(UNSAFE) is object
        assert dc._PAIR_SIZE == 2
        assert dc._PRIMITIVE_SORT_TAGS == {type(None): 0, bool: 1, int: 2, float: 3, str: 4, bytes: 5}
        assert dc.T.__name__ == "T" and dc.ComponentT.__name__ == "ComponentT"

    def test_lazy_mode(self):
        assert [(m.name, m.value) for m in LazyMode] == [
            ("RUNTIME", "runtime"), ("RESOLVER", "resolver"), ("ASYNC_RESOLVER", "async_resolver")]
        assert LazyMode.RUNTIME == "runtime" and isinstance(LazyMode.RUNTIME, str)
        assert LazyMode.__doc__ == "Supported resolution modes for `Lazy` bindings."
        assert LazyMode.__module__ == "vexa_core.schema.dynamic_component"


class TestCanonicalForms:
    @pytest.mark.parametrize("value, expected", [
        (None, None),
        ({"b": 1, "a": 2}, ("dict", (("a", 2), ("b", 1)))),
        (collections.OrderedDict([("b", 1), ("a", 2)]), ("dict", (("a", 2), ("b", 1)))),
        (collections.defaultdict(int, a=2, b=1), ("dict", (("a", 2), ("b", 1)))),
        ({"a": [1, 2], "b": {3, 1}}, ("dict", (("a", ("list", (1, 2))), ("b", ("set", (1, 3)))))),
        ([1, 2], ("list", (1, 2))),
        ((1, 2), ("tuple", (1, 2))),
        (Point(1, 2), ("tuple", (1, 2))),
        ({1, 2}, ("set", (1, 2))),
        (frozenset({2, 1}), ("set", (1, 2))),
        ((), ("tuple", ())), ([], ("list", ())), (set(), ("set", ())), ({}, ("dict", ())),
        # A user's tuple that looks like a tagged form is wrapped like any other tuple.
        (("set", ()), ("tuple", ("set", ("tuple", ())))),
        ({None, True, 3, 2.5, "x", b"b", (1,), frozenset({2})},
         ("set", (None, True, 3, 2.5, "x", b"b", ("set", (2,)), ("tuple", (1,))))),
        ({(1,): 6, "a": 5, 2.5: 4, 3: 3, False: 2, None: 1},
         ("dict", ((None, 1), (False, 2), (3, 3), (2.5, 4), ("a", 5), (("tuple", (1,)), 6)))),
        ({(1, "a"), (1, 2)}, ("set", (("tuple", (1, 2)), ("tuple", (1, "a"))))),
        ({("a", "b"), (), ("a",)}, ("set", (("tuple", ()), ("tuple", ("a",)), ("tuple", ("a", "b"))))),
        ({"x": [1, 2], "y": [1], "z": []}, ("dict", (("x", ("list", (1, 2))), ("y", ("list", (1,))), ("z", ("list", ()))))),
        ({2, -5, 10**30}, ("set", (-5, 2, 10**30))),
        ({b"b", b"a"}, ("set", (b"a", b"b"))),
        ({frozenset({"b"}): 1, frozenset({"a"}): 2, (): 3}, ("dict", ((("set", ("a",)), 2), (("set", ("b",)), 1), (("tuple", ()), 3)))),
        # Integers sort before floats whatever their size, so equal sets may differ.
        ({1, 2.0}, ("set", (1, 2.0))),
        ({1.0, 2}, ("set", (2, 1.0))),
        ({1: "x", 2.0: "y"}, ("dict", ((1, "x"), (2.0, "y")))),
        ({1.0: "x", 2: "y"}, ("dict", ((2, "y"), (1.0, "x")))),
    ])
    def test_table(self, value, expected):
        result = canon(value)
        assert result == expected
        assert repr(result) == repr(expected)  # also the kinds: 1 and 1.0 are equal but not the same form

    def test_order_independent(self):
        first = {"b": {3, 1, 2}, "a": [{"y": 1, "x": 2}], "c": frozenset({"q", "p"})}
        second = {"c": frozenset({"p", "q"}), "a": [{"x": 2, "y": 1}], "b": {2, 1, 3}}
        assert canon(first) == canon(second) and hash(canon(first)) == hash(canon(second))

    def test_list_and_tuple_differ(self):
        assert canon([1, 2]) != canon((1, 2))
        assert canon({"a": [1]}) != canon({"a": (1,)})

    @pytest.mark.parametrize("a, b", [({"flag": True}, {"flag": 1}), ({"flag": 1}, {"flag": 1.0}),
                                      ({-0.0}, {0.0}), ([True], [1.0])])
    def test_equal_primitives_share_a_key(self, a, b):
        assert canon(a) == canon(b) and hash(canon(a)) == hash(canon(b))

    @pytest.mark.parametrize("value, expected, member", [
        (Color.RED, Color.RED, lambda r: r),
        ((Color.RED, Size.BIG), ("tuple", ("red", 3)), lambda r: r[1][0]),
        ([Size.BIG], ("list", (3,)), lambda r: r[1][0]),
        ({"k": Color.RED}, ("dict", (("k", "red"),)), lambda r: r[1][0][1]),
        ({"k": [Color.RED]}, ("dict", (("k", ("list", ("red",))),)), lambda r: r[1][0][1][1][0]),
    ])
    def test_primitive_subclasses_kept_outside_hashed_positions(self, value, expected, member):
        result = canon(value)
        assert result == expected
        assert isinstance(member(result), enum.Enum)  # the member object itself, unchanged

    def test_nan(self):
        nan = float("nan")
        assert canon([nan]) == canon([nan])  # the same object
        assert canon([float("nan")]) != canon([float("nan")])
        assert math.isnan(canon({nan, 1.0})[1][0]) or math.isnan(canon({nan, 1.0})[1][1])

    def test_values_hashable(self):
        hash(canon({"a": [1, {2: {3}}], "b": (None, b"x")}))


class TestUnsafe:
    @pytest.mark.parametrize("value", [
        object(), bytearray(b"x"), range(3), len, collections.deque([1]), ...,
        [1, object()], (object(),), {"a": object()}, {"a": (1, [2, {"b": object()}])}, {object()},
        {frozenset({1}), (1, object())}, {(1, object()): 1}, [[[[[object()]]]]],
        # Subclasses of the primitive types inside a set member or a dict key cannot be ordered.
        {Color.RED}, {Size.BIG: 1}, {(1, Color.RED)}, {frozenset({Size.BIG})}, {(Color.RED,): "x"},
        [1, {Color.RED}], {"colors": {EventType.STATUS: "blue"}},
        # The whole value is unsafe whichever member comes first.
        [object(), {Color.RED}], [{Color.RED}, object()],
        {"a": object(), "b": {Color.RED}}, {"b": {Color.RED}, "a": object()},
    ])
    def test_unsafe_at_any_depth(self, value):
        assert canon(value) is UNSAFE

    def test_container_functions(self):
        assert dc._canonicalize_sequence([1, object()], "list") is UNSAFE
        assert dc._canonicalize_set_like({1, object()}) is UNSAFE
        assert dc._canonicalize_dict({"a": 1, "b": object()}) is UNSAFE
        assert dc._canonicalize_sequence([2, 1], "list") == ("list", (2, 1))
        assert dc._canonicalize_set_like(frozenset({2, 1})) == ("set", (1, 2))
        assert dc._canonicalize_dict({"b": 1, "a": 2}) == ("dict", (("a", 2), ("b", 1)))

    def test_errors_of_values_pass_through(self):
        class Broken(list):
            def __iter__(self):
                raise KeyError("boom")

        with pytest.raises(KeyError, match="boom"):
            canon({"a": Broken([1])})


class TestRecursion:
    @pytest.mark.parametrize("make", [
        lambda: (lambda x: (x.append(x), x)[1])([]),
        lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
        lambda: (lambda x: (x.append((1, {"k": x})), x)[1])([]),
    ])
    def test_self_containing(self, make):
        with pytest.raises(RecursionError):
            canon(make())

    def test_deep(self):
        value = []
        for _ in range(100_000):
            value = [value]
        with pytest.raises(RecursionError):
            canon(value)
        nested = ("tuple", ())
        for _ in range(100_000):
            nested = ("list", (nested,))
        with pytest.raises(RecursionError):
            dc._canonical_sort_key(nested)

    def test_fresh_interpreter(self, run_python):
        result = run_python(
            "from vexa_core.schema.dynamic_component import _canonicalize_for_cache as c\n"
            "x = []\nx.append(x)\n"
            "try:\n    c({'a': x})\nexcept RecursionError:\n    print('recursion')\n")
        assert result.returncode == 0, result.stderr
        assert result.stdout == "recursion\n"


class TestSortKey:
    @pytest.mark.parametrize("value, expected", [
        (None, (0, "none")),
        (True, (1, True)),
        (3, (2, 3)),
        (2.5, (3, 2.5)),
        ("x", (4, "x")),
        (b"x", (5, b"x")),
        ((1, 2), (7, ((2, 1), (2, 2)))),
        (("x", (1,)), (7, ((4, "x"), (7, ((2, 1),))))),
        (("dict", (("a", 1),)), (6, "dict", (((4, "a"), (2, 1)),))),
        (("set", (1, "a")), (6, "set", ((2, 1), (4, "a")))),
        (("other", ()), (7, ((4, "other"), (7, ())))),
        ((), (7, ())),
        (("set", [1]), Err(TypeError, "Unsupported canonical payload shape")),
        (("dict", ((3,),)), Err(TypeError, "Unsupported canonical dict pair shape")),
        (("dict", ("ab",)), Err(TypeError, "Unsupported canonical dict pair shape")),
        ([1], Err(TypeError, "Unsupported canonical value type")),
        (Color.RED, Err(TypeError, "Unsupported canonical value type")),
        ((1, Size.BIG), Err(TypeError, "Unsupported canonical value type")),
    ])
    def test_table(self, value, expected):
        if isinstance(expected, Err):
            expected.check(lambda: dc._canonical_sort_key(value))
        else:
            assert dc._canonical_sort_key(value) == expected


def add(a, b):
    return a + b


async def add_async(a, b):
    await asyncio.sleep(0)
    return a + b


class TestLazyFactories:
    @pytest.mark.parametrize("name", ["", 3, None, b"x"])
    def test_from_runtime_refuses(self, name):
        Err(TypeError, "Invalid init_kwargs binding for 'from_runtime': name must be a non-empty string").check(
            lambda: Lazy.from_runtime(name))

    @pytest.mark.parametrize("factory", [Lazy.resolver, Lazy.async_resolver])
    @pytest.mark.parametrize("fn, arg_name, error", [
        (add, None, None), (add, "a", None), (add, [], None), (add, ["a", "a"], None), (add, ["a", "b"], None),
        (3, None, "fn must be callable"),
        (3, ("a",), "fn must be callable"),
        (add, ("a", "b"), "arg_name must be str, list[str], or None"),
        (add, [""], "arg_name must be str, list[str], or None"),
        (add, ["a", 1], "arg_name must be str, list[str], or None"),
        (add, "", "arg_name must be str, list[str], or None"),
        (add, {"a"}, "arg_name must be str, list[str], or None"),
        (add, 1, "arg_name must be str, list[str], or None"),
    ])
    def test_resolver_validation(self, factory, fn, arg_name, error):
        if error:
            Err(TypeError, "Invalid init_kwargs binding for resolver: " + error).check(
                lambda: factory(fn, arg_name=arg_name))
        else:
            binding = factory(fn, arg_name=arg_name)
            assert type(binding) is Lazy and binding._fn is fn and binding._arg_name is arg_name

    def test_modes_and_fields(self):
        runtime = Lazy.from_runtime("x")
        assert (runtime._mode, runtime._runtime_name, runtime._fn, runtime._arg_name) == (
            LazyMode.RUNTIME, "x", None, None)
        assert Lazy.resolver(add)._mode is LazyMode.RESOLVER
        assert Lazy.async_resolver(add)._mode is LazyMode.ASYNC_RESOLVER

    def test_factories_build_plain_lazy(self):
        class MyLazy(Lazy):
            pass

        assert type(MyLazy.from_runtime("x")) is Lazy
        assert type(MyLazy.resolver(add)) is Lazy

    def test_no_equality_of_its_own(self):
        assert Lazy.from_runtime("x") != Lazy.from_runtime("x")

    def test_signatures(self):
        assert str(inspect.signature(Lazy)) == (
            "(*, mode: 'LazyMode', runtime_name: 'str | None' = None, "
            "fn: 'Callable[..., T | Awaitable[T]] | None' = None, arg_name: 'str | list[str] | None' = None) -> 'None'")
        assert list(inspect.signature(Lazy.resolver).parameters) == ["fn", "arg_name"]
        assert inspect.iscoroutinefunction(Lazy.resolve)
        assert Lazy.resolve.__qualname__ == "Lazy.resolve"


class TestLazyResolve:
    @pytest.mark.parametrize("binding, kwargs, expected", [
        (Lazy.from_runtime("x"), {"x": 5, "y": 1}, (5, {"x"})),
        (Lazy.from_runtime("x"), {"x": None}, (None, {"x"})),
        (Lazy.from_runtime("x"), {"y": 1}, Err(ValueError, "Missing required runtime binding: x")),
        (Lazy(mode="runtime", runtime_name="x"), {"x": 1}, (1, {"x"})),
        (Lazy(mode=LazyMode.RUNTIME), {"x": 1}, Err(ValueError, "Missing required runtime binding: None")),
        (Lazy(mode=LazyMode.RESOLVER), {}, Err(TypeError, "Invalid init_kwargs binding for resolver: fn must be callable")),
        (Lazy.resolver(lambda: 7), {"x": 1}, (7, set())),
        (Lazy.resolver(lambda: 7, arg_name=[]), {"x": 1}, (7, set())),
        (Lazy.resolver(lambda v: v * 2, arg_name="x"), {"x": 4}, (8, {"x"})),
        (Lazy.resolver(add, arg_name=["a", "b"]), {"a": 1, "b": 2, "c": 3}, (3, {"a", "b"})),
        (Lazy.resolver(add, arg_name="a"), {"b": 1}, Err(ValueError, "Missing required runtime binding: a")),
        (Lazy.resolver(add, arg_name=["a", "b", "c"]), {"b": 1},
         Err(ValueError, "Missing required runtime binding: ['a', 'c']")),
        (Lazy.resolver(add, arg_name=["a", "a"]), {}, Err(ValueError, "Missing required runtime binding: ['a', 'a']")),
        (Lazy.async_resolver(add, arg_name=["a", "b"]), {"a": 1, "b": 2}, (3, {"a", "b"})),
        (Lazy.async_resolver(add_async, arg_name=["a", "b"]), {"a": 1, "b": 2}, (3, {"a", "b"})),
        (Lazy.async_resolver(lambda x: add_async(x, 1), arg_name="x"), {"x": 1}, (2, {"x"})),
    ])
    def test_table(self, binding, kwargs, expected):
        if isinstance(expected, Err):
            expected.check(lambda: run(binding.resolve(kwargs)))
        else:
            result = run(binding.resolve(kwargs))
            assert result == expected and type(result) is tuple and type(result[1]) is set

    def test_text_argument_passed_positionally(self):
        assert run(Lazy.resolver(lambda anything: anything, arg_name="x").resolve({"x": "v"})) == ("v", {"x"})

    def test_missing_names_call_nothing(self):
        calls = []
        binding = Lazy.resolver(lambda **kw: calls.append(kw), arg_name=["a", "b"])
        with pytest.raises(ValueError):
            run(binding.resolve({}))
        assert calls == []

    def test_sync_resolver_never_awaits(self):
        value, consumed = run(Lazy.resolver(add_async, arg_name=["a", "b"]).resolve({"a": 1, "b": 2}))
        assert inspect.iscoroutine(value) and consumed == {"a", "b"}
        value.close()

    def test_async_resolver_awaits_once(self):
        async def outer():
            return add_async(1, 2)

        value, _ = run(Lazy.async_resolver(outer).resolve({}))
        assert inspect.iscoroutine(value)
        value.close()

    def test_awaitable_object(self):
        class Ready:
            def __await__(self):
                return (yield from asyncio.sleep(0, result="ready").__await__())

        assert run(Lazy.async_resolver(Ready).resolve({})) == ("ready", set())

    def test_resolver_error_passes(self):
        def fail():
            raise LookupError("nope")

        with pytest.raises(LookupError, match="nope"):
            run(Lazy.async_resolver(fail).resolve({}))

    def test_arg_name_list_kept_by_reference(self):
        names = ["a"]
        binding = Lazy.resolver(lambda **kw: sorted(kw), arg_name=names)
        names.append("b")
        assert run(binding.resolve({"a": 1, "b": 2})) == (["a", "b"], {"a", "b"})

    def test_concurrent_resolutions_own_sets(self):
        binding = Lazy.async_resolver(add_async, arg_name=["a", "b"])

        async def main():
            return await asyncio.gather(binding.resolve({"a": 1, "b": 1}), binding.resolve({"a": 2, "b": 2}))

        (first, first_consumed), (second, second_consumed) = run(main())
        assert (first, second) == (2, 4)
        assert first_consumed == second_consumed == {"a", "b"} and first_consumed is not second_consumed
