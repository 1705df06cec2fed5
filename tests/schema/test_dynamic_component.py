import asyncio
import collections
import enum
import inspect
import math
import types

import pytest

from vexa_core.constants import EventType
from vexa_core.schema import Component, DynamicComponent, main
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
        ({"x": [1, 2], "y": [1], "z": []},
         ("dict", (("x", ("list", (1, 2))), ("y", ("list", (1,))), ("z", ("list", ()))))),
        ({2, -5, 10**30}, ("set", (-5, 2, 10**30))),
        ({b"b", b"a"}, ("set", (b"a", b"b"))),
        ({frozenset({"b"}): 1, frozenset({"a"}): 2, (): 3},
         ("dict", ((("set", ("a",)), 2), (("set", ("b",)), 1), (("tuple", ()), 3)))),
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

    @pytest.mark.parametrize("entries, error", [
        ([("a", 1, 2)], Err(ValueError, "too many values to unpack (expected 2)")),
        ([("a",)], Err(ValueError, "not enough values to unpack (expected 2, got 1)")),
    ])
    def test_dict_subclass_items_unpacked_as_pairs(self, entries, error):
        class Entries(dict):
            def items(self):
                return entries

        error.check(lambda: canon({"a": Entries(a=1)}))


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
        (Lazy(mode=LazyMode.RESOLVER), {},
         Err(TypeError, "Invalid init_kwargs binding for resolver: fn must be callable")),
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


class Recorder(Component):
    """An inner component that records its constructions and echoes what its run receives."""

    built = []

    def __init__(self, **kwargs):
        type(self).built.append(kwargs)
        self.kwargs = kwargs

    @main
    async def call(self, **kwargs):
        return self, kwargs


@pytest.fixture
def recorder():
    class Inner(Recorder):
        built = []

    return Inner


class RecordingEmitter:
    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event.value)


class TestConstruction:
    @pytest.mark.parametrize("args, message", [
        ((Component,), "component_class must be a concrete Component subtype"),
        ((Recorder(),), "component_class must be a concrete Component subtype"),
        ((int,), "component_class must be a concrete Component subtype"),
        (("Recorder",), "component_class must be a concrete Component subtype"),
        ((Component, [("a", 1)]), "component_class must be a concrete Component subtype"),
        ((Recorder, [("a", 1)]), "Invalid init_kwargs binding for 'init_kwargs': expected dict or None"),
        ((Recorder, collections.ChainMap({})), "Invalid init_kwargs binding for 'init_kwargs': expected dict or None"),
        ((Recorder, [("a", 1)], False, 0), "Invalid init_kwargs binding for 'init_kwargs': expected dict or None"),
    ] + [((Recorder, None, True, size), "Invalid init_kwargs binding for 'cache_size': expected positive int or None")
         for size in (0, -1, 2.0, "3", False)])
    def test_refused(self, args, message):
        Err(TypeError, message).check(lambda: DynamicComponent(*args))

    def test_fields(self, recorder):
        given = {"a": 1, "b": Lazy.from_runtime("x")}
        wrapper = DynamicComponent(recorder, given, "yes", None)
        given["c"] = 3
        assert wrapper._component_class is recorder
        assert wrapper._init_kwargs == {"a": 1, "b": given["b"]} and type(wrapper._init_kwargs) is dict
        assert wrapper._cache_instances == "yes" and wrapper._cache_size is None
        assert type(wrapper._instance_cache) is collections.OrderedDict and not wrapper._instance_cache
        assert wrapper._cache_locks == {} and type(wrapper._cache_locks_guard) is asyncio.Lock

    @pytest.mark.parametrize("init_kwargs", [None, {}])
    def test_empty_init_kwargs_fresh(self, recorder, init_kwargs):
        first = DynamicComponent(recorder, init_kwargs)
        second = DynamicComponent(component_class=recorder, init_kwargs=init_kwargs)
        assert first._init_kwargs == {} and first._init_kwargs is not second._init_kwargs
        assert first._init_kwargs is not init_kwargs

    def test_ordered_dict_accepted(self, recorder):
        wrapper = DynamicComponent(recorder, collections.OrderedDict([("b", 1), ("a", 2)]))
        assert type(wrapper._init_kwargs) is dict and list(wrapper._init_kwargs) == ["b", "a"]

    def test_defaults(self, recorder):
        wrapper = DynamicComponent(recorder)
        assert (wrapper._cache_instances, wrapper._cache_size) == (False, 256)
        assert DynamicComponent(recorder, cache_size=True)._cache_size is True

    def test_abstract_inner_fails_on_run(self):
        import abc

        class Abstract(Component, metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def needed(self): ...

        wrapper = DynamicComponent(Abstract)
        with pytest.raises(TypeError, match="abstract"):
            run(wrapper.run())


class TestClass:
    def test_declaration(self):
        assert issubclass(DynamicComponent, Component)
        assert DynamicComponent.__module__ == "vexa_core.schema.dynamic_component"
        assert DynamicComponent.__doc__.startswith("Instantiate an inner component at runtime from invocation kwargs.")
        assert DynamicComponent.__parameters__ == (dc.ComponentT,) and dc.ComponentT.__bound__ is Component
        assert DynamicComponent[Recorder] is not None
        own = [name for name in vars(DynamicComponent) if callable(vars(DynamicComponent)[name])]
        assert own == ["__init__", "_run", "_resolve_init_kwargs", "_resolve_or_create_inner_component",
                       "_get_cache_lock", "_cleanup_cache_lock", "_build_cache_key", "_build_inner_component"]
        for name in own[1:6]:
            assert inspect.iscoroutinefunction(getattr(DynamicComponent, name)), name
        assert str(inspect.signature(DynamicComponent._run)) == "(self, **kwargs: 'object') -> 'object'"

    def test_to_dynamic_and_as_tool(self, recorder):
        wrapper = recorder.to_dynamic({"a": 1}, cache_instances=True, cache_size=4)
        assert type(wrapper) is DynamicComponent and wrapper._component_class is recorder
        assert (wrapper._init_kwargs, wrapper._cache_instances, wrapper._cache_size) == ({"a": 1}, True, 4)
        Err(TypeError, "Invalid init_kwargs binding for 'cache_size': expected positive int or None").check(
            lambda: recorder.to_dynamic(cache_size=0))
        with pytest.raises(RuntimeError, match="Component main method is not declared"):
            wrapper.as_tool()

    def test_legacy_hook_warning_once_per_class(self, recorder, log_records):
        class Wrapper(DynamicComponent):
            pass

        records = log_records("MainMethodResolver.Wrapper")
        wrapper = Wrapper(recorder)
        run(wrapper.run())
        run(Wrapper(recorder).run())
        assert [r.getMessage() for r in records] == [
            "Using legacy _run method for Wrapper. Consider using @main decorator to explicitly declare the main "
            "entrypoint."]
        assert Wrapper.get_main() is DynamicComponent._run

    def test_inner_span_inside_wrapper_span(self, recorder, monkeypatch):
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        from vexa_core.observability import tracing

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("test"))
        run(DynamicComponent(recorder).run())
        inner, outer = exporter.get_finished_spans()
        assert (inner.name, outer.name) == ("Inner", "DynamicComponent")
        assert inner.parent.span_id == outer.context.span_id

    def test_run_profile_and_input_params_quietly_empty(self, recorder, recwarn):
        wrapper = DynamicComponent(recorder)
        profile = wrapper.run_profile
        assert (profile.full_pass_methods, profile.arg_usages.required, profile.arg_usages.optional) == ([], [], [])
        assert wrapper.input_params.model_fields == {}
        assert [w for w in recwarn if issubclass(w.category, RuntimeWarning)] == []

    def test_package_surface(self):
        import vexa_core.schema as schema

        assert schema.DynamicComponent is DynamicComponent and schema.Lazy is Lazy
        assert "DynamicComponent" in schema.__all__ and "Lazy" in schema.__all__
        assert "LazyMode" not in schema.__all__


class TestRun:
    def test_bindings_and_forwarding(self, recorder):
        emitter = RecordingEmitter()
        wrapper = DynamicComponent(recorder, {"model": Lazy.from_runtime("m"), "temperature": 0.2})
        inner, received = run(wrapper.run(m="gpt", prompt="hi", event_emitter=emitter))
        assert inner.kwargs == {"temperature": 0.2, "model": "gpt"}
        assert list(inner.kwargs) == ["temperature", "model"]  # literals first, then bindings
        assert received == {"prompt": "hi", "event_emitter": emitter}
        assert emitter.events == ["[Start 'DynamicComponent']", "[Start 'Inner']", "[Finished 'Inner']",
                                  "[Finished 'DynamicComponent']"]

    def test_name_consumed_twice_withheld_once(self, recorder):
        wrapper = DynamicComponent(recorder, {"a": Lazy.from_runtime("x"), "b": Lazy.resolver(str, arg_name="x"),
                                              "c": Lazy.resolver(lambda: "c")})
        inner, received = run(wrapper.run(x=1, y=2))
        assert inner.kwargs == {"a": 1, "b": "1", "c": "c"} and received == {"y": 2}

    def test_overrides_are_used(self, recorder):
        class Doubled(Lazy):
            async def resolve(self, runtime_kwargs):
                value, names = await super().resolve(runtime_kwargs)
                return value * 2, names

        built = []
        wrapper = DynamicComponent(recorder, {"x2": Doubled(mode=LazyMode.RUNTIME, runtime_name="x")})
        wrapper._build_inner_component = lambda resolved: built.append(resolved) or recorder(**resolved)
        inner, received = run(wrapper.run(x=2, y=1))
        assert inner.kwargs == {"x2": 4} and received == {"y": 1} and built == [{"x2": 4}]

    def test_run_arguments_changed_while_they_are_forwarded(self, run_hostile):
        """The membership test of the consumed names may run Python code that changes the run arguments,
        which replaceable members were given: forwarding fails as a Python loop over kwargs.items()
        does, and never reads an entry the change released."""
        lines = run_hostile("""
import asyncio

from vexa_core.schema import Component, DynamicComponent, main

given = {}


class Consumed:
    def __contains__(self, name):
        given["kwargs"].clear()
        gc.collect()
        given["filler"] = [b"\\xff" * size for size in range(8, 2048, 8)]
        return False


class Inner(Component):
    @main
    async def go(self, **kwargs):
        return sorted(kwargs)


class Wrapper(DynamicComponent):
    async def _resolve_init_kwargs(self, runtime_kwargs):
        given["kwargs"] = runtime_kwargs
        return {}, Consumed()


def in_python():
    kwargs = given["kwargs"] = {"a": [1], "b": [2]}
    consumed = Consumed()
    return {name: value for name, value in kwargs.items() if name not in consumed}


show(outcome(in_python))
show(outcome(lambda: asyncio.run(Wrapper(Inner).run(a=[1], b=[2]))))
gc.collect()
show(outcome(lambda: asyncio.run(Wrapper(Inner).run(a=[1], b=[2]))))
""")
        assert lines == [repr(("raised", "RuntimeError", "dictionary changed size during iteration"))] * 3

    def test_bindings_emptied_while_run_arguments_are_read(self, run_hostile):
        """Reading a run argument hashes its name, Python code that may change the list of bindings being
        walked: the run goes on as the same loops in Python do (they end early, with no error)."""
        lines = run_hostile("""
import asyncio

from vexa_core.schema import Component, DynamicComponent, main
from vexa_core.schema.dynamic_component import Lazy

armed = []


class Name(str):
    def __hash__(self):
        if armed:
            binding = armed.pop()
            for pair in gc.get_referrers(binding):
                for holder in gc.get_referrers(pair) if type(pair) is tuple else ():
                    if type(holder) is list:
                        holder.clear()
            gc.collect()
            Name.filler = [b"\\xff" * size for size in range(8, 2048, 8)]
        return str.__hash__(self)


class Inner(Component):
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    @main
    async def go(self, **kwargs):
        return sorted(self.kwargs), sorted(kwargs)


def configuration():
    first = Lazy.from_runtime(Name("x"))
    armed.append(first)
    return {"a": first, "b": Lazy.from_runtime("y"), "c": Lazy.from_runtime("y")}


def in_python():
    kwargs = {"x": 1, "y": 2}
    bindings = [(key, binding, None) for key, binding in configuration().items()]
    results = []
    for key, binding, _ in bindings:
        name = binding._runtime_name
        results.append((kwargs[name], {name}) if name in kwargs else None)
    resolved, consumed = {}, set()
    for i, (key, _, _) in enumerate(bindings):
        value, names = results[i]
        resolved[key] = value
        consumed |= names
    return sorted(resolved), sorted(name for name in kwargs if name not in consumed)


show(outcome(in_python))
show(outcome(lambda: asyncio.run(DynamicComponent(Inner, configuration()).run(x=1, y=2))))
""")
        assert lines == [repr(("returned", ([], ["x", "y"])))] * 2

    def test_gather_returning_fewer_results(self, run_hostile):
        """A replaced asyncio.gather that returns fewer results than there are bindings: the resolutions
        are read by position as a Python loop reads them, which raises IndexError past the end."""
        lines = run_hostile("""
import asyncio

from vexa_core.schema import Component, DynamicComponent, main
from vexa_core.schema.dynamic_component import Lazy

real_gather = asyncio.gather


def short_gather(*awaitables, **options):
    async def gathered():
        return (await real_gather(*awaitables, **options))[:-1]
    return gathered()


asyncio.gather = short_gather


class Inner(Component):
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    @main
    async def go(self):
        return self.kwargs


def configuration():
    return {"a": Lazy.resolver(lambda: 1), "b": Lazy.resolver(lambda: 2)}


async def in_python():
    lazy_tasks = [(key, binding.resolve({})) for key, binding in configuration().items()]
    lazy_results = await asyncio.gather(*(resolution for _, resolution in lazy_tasks))
    resolved = {}
    for i, (key, _) in enumerate(lazy_tasks):
        resolved[key], _ = lazy_results[i]
    return resolved


show(outcome(lambda: asyncio.run(in_python())))
show(outcome(lambda: asyncio.run(DynamicComponent(Inner, configuration()).run())))
""")
        assert lines == [repr(("raised", "IndexError", "list index out of range"))] * 2

    def test_only_top_level_bindings_resolved(self, recorder):
        nested = Lazy.from_runtime("x")
        wrapper = DynamicComponent(recorder, {"items": [nested]}, cache_instances=True)
        first, received = run(wrapper.run(x=1))
        second, _ = run(wrapper.run(x=1))
        assert first.kwargs == {"items": [nested]} and received == {"x": 1}
        assert first is not second and not wrapper._instance_cache  # a binding object cannot be canonicalised

    def test_literals_not_copied(self, recorder):
        shared = {"k": [1]}
        wrapper = DynamicComponent(recorder, {"config": shared})
        first, _ = run(wrapper.run())
        second, _ = run(wrapper.run())
        assert first is not second and first.kwargs["config"] is shared and second.kwargs["config"] is shared

    def test_non_text_key_fails_at_run(self, recorder):
        wrapper = DynamicComponent(recorder, {1: "x"})
        with pytest.raises(TypeError, match="keywords must be strings"):
            run(wrapper.run())

    def test_missing_binding(self, recorder):
        wrapper = DynamicComponent(recorder, {"a": Lazy.from_runtime("x"), "b": Lazy.from_runtime("y")})
        Err(ValueError, "Missing required runtime binding: x").check(lambda: run(wrapper.run(y=1)))
        assert recorder.built == []

    def test_resolutions_overlap_and_failure_leaves_others_running(self, recorder):
        finished = []

        async def main():
            # The slow resolution goes on when the test says so, not after a delay that a busy machine
            # could outlast before the failure arrives.
            release, done = asyncio.Event(), asyncio.Event()

            async def slow():
                await release.wait()
                finished.append("slow")
                done.set()
                return "slow"

            async def failing():
                raise LookupError("resolver failed")

            wrapper = DynamicComponent(recorder, {"a": Lazy.async_resolver(slow), "b": Lazy.async_resolver(failing)})
            with pytest.raises(LookupError, match="resolver failed"):
                await wrapper.run()
            assert finished == []
            release.set()
            await asyncio.wait_for(done.wait(), 5)
            assert finished == ["slow"]

        run(main())
        assert recorder.built == []

    def test_resolutions_run_concurrently(self, recorder):
        async def main():
            started, release = [], asyncio.Event()

            def binding(name):
                async def resolve():
                    started.append(name)
                    await release.wait()
                    return name
                return Lazy.async_resolver(resolve)

            wrapper = DynamicComponent(recorder, {"a": binding("a"), "b": binding("b")})
            task = asyncio.create_task(wrapper.run())
            while len(started) < 2:
                await asyncio.sleep(0)
            release.set()
            inner, _ = await task
            assert sorted(started) == ["a", "b"] and inner.kwargs == {"a": "a", "b": "b"}

        run(main())

    def test_not_a_component(self, recorder):
        class Impostor(Component):
            def __new__(cls, **kwargs):
                recorder.built.append(kwargs)
                return "not a component"

        wrapper = DynamicComponent(Impostor, cache_instances=True)
        for _ in range(2):
            Err(TypeError, "Resolved object is not a Component").check(lambda: run(wrapper.run()))
        assert len(recorder.built) == 2 and not wrapper._instance_cache and wrapper._cache_locks == {}

    def test_build_takes_a_mapping_only(self, recorder):
        wrapper = DynamicComponent(recorder)
        for value in (12345, "abc", (1, 2), [1, 2], None):
            with pytest.raises(TypeError, match=r"Inner\(\) argument after \*\* must be a mapping, not "):
                wrapper._build_inner_component(value)
        assert wrapper._build_inner_component(types.MappingProxyType({"a": 1})).kwargs == {"a": 1}
        assert recorder.built == [{"a": 1}]

    def test_inner_error_keeps_cached_instance(self):
        class Failing(Component):
            @main
            async def call(self, **kwargs):
                raise RuntimeError("inner failed")

        wrapper = DynamicComponent(Failing, cache_instances=True)
        with pytest.raises(RuntimeError, match="inner failed"):
            run(wrapper.run())
        assert len(wrapper._instance_cache) == 1


def keys_of(wrapper):
    return [key[1] for key in wrapper._instance_cache]


class TestCache:
    def test_no_arguments_share_one_instance(self, recorder):
        wrapper = DynamicComponent(recorder, cache_instances=True)
        first, _ = run(wrapper.run(a=1))
        second, received = run(wrapper.run(b=2))
        assert first is second and received == {"b": 2} and len(recorder.built) == 1
        assert list(wrapper._instance_cache) == [(recorder, ("dict", ()))]

    def test_lru_eviction(self, recorder):
        wrapper = DynamicComponent(recorder, {"k": Lazy.from_runtime("k")}, cache_instances=True, cache_size=2)
        instances = {}
        for key in ["A", "B", "A", "C"]:
            instances.setdefault(key, set()).add(id(run(wrapper.run(k=key))[0]))
        assert [kw["k"] for kw in recorder.built] == ["A", "B", "C"]
        assert keys_of(wrapper) == [("dict", (("k", "A"),)), ("dict", (("k", "C"),))]
        run(wrapper.run(k="B"))
        assert [kw["k"] for kw in recorder.built] == ["A", "B", "C", "B"]
        assert keys_of(wrapper) == [("dict", (("k", "C"),)), ("dict", (("k", "B"),))]
        assert all(len(ids) == 1 for ids in instances.values())

    @pytest.mark.parametrize("size, kept", [(None, 5), (True, 1), (3, 3)])
    def test_size(self, recorder, size, kept):
        wrapper = DynamicComponent(recorder, {"k": Lazy.from_runtime("k")}, cache_instances=True, cache_size=size)
        for key in range(5):
            run(wrapper.run(k=key))
        assert len(wrapper._instance_cache) == kept and len(recorder.built) == 5

    def test_equal_primitives_share(self, recorder):
        wrapper = DynamicComponent(recorder, {"flag": Lazy.from_runtime("f")}, cache_instances=True)
        first, _ = run(wrapper.run(f=True))
        second, _ = run(wrapper.run(f=1))
        assert first is second and recorder.built == [{"flag": True}]

    def test_nan_misses(self, recorder):
        wrapper = DynamicComponent(recorder, {"x": Lazy.from_runtime("x")}, cache_instances=True)
        run(wrapper.run(x=float("nan")))
        run(wrapper.run(x=float("nan")))
        assert len(recorder.built) == 2

    @pytest.mark.parametrize("value", [object(), {Color.RED}, {"colors": {EventType.STATUS: "blue"}}])
    def test_unsafe_values_skip_the_cache(self, recorder, value):
        calls = []

        class Counting(DynamicComponent):
            async def _get_cache_lock(self, cache_key):
                calls.append(cache_key)
                return await super()._get_cache_lock(cache_key)

        wrapper = Counting(recorder, {"v": Lazy.from_runtime("v")}, cache_instances=True)
        first, _ = run(wrapper.run(v=value))
        second, _ = run(wrapper.run(v=value))
        assert first is not second and first.kwargs == {"v": value}
        assert calls == [] and not wrapper._instance_cache and wrapper._cache_locks == {}

    def test_caching_off_builds_every_time(self, recorder):
        wrapper = DynamicComponent(recorder)

        async def main():
            return await asyncio.gather(wrapper.run(), wrapper.run())

        (first, _), (second, _) = run(main())
        assert first is not second and not wrapper._instance_cache and wrapper._cache_locks == {}

    def test_concurrent_runs_build_once(self, recorder):
        async def key_of(k):
            await asyncio.sleep(0)
            return k

        wrapper = DynamicComponent(recorder, {"k": Lazy.async_resolver(key_of, arg_name="k")}, cache_instances=True)

        async def main():
            return await asyncio.gather(*(wrapper.run(k=i % 2) for i in range(50)))

        results = run(main())
        assert len(recorder.built) == 2 and len({id(inner) for inner, _ in results}) == 2
        assert wrapper._cache_locks == {}

    def test_cancelled_while_waiting_cleans_up(self, recorder):
        cleaned = []

        async def main():
            held = asyncio.Lock()
            await held.acquire()

            class Held(DynamicComponent):
                async def _get_cache_lock(self, cache_key):
                    return held

                async def _cleanup_cache_lock(self, cache_key, cache_lock):
                    cleaned.append(cache_lock)

            task = asyncio.create_task(Held(recorder, cache_instances=True).run())
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert held.locked()  # still the test's, not released by the cancelled run

        run(main())
        assert len(cleaned) == 1 and recorder.built == []

    def test_cleanup_keeps_other_lock(self, recorder):
        async def main():
            wrapper = DynamicComponent(recorder, cache_instances=True)
            key = (recorder, ("dict", ()))
            lock = await wrapper._get_cache_lock(key)
            assert await wrapper._get_cache_lock(key) is lock
            await lock.acquire()
            await wrapper._cleanup_cache_lock(key, lock)
            assert wrapper._cache_locks == {key: lock}  # held: stays
            lock.release()
            await wrapper._cleanup_cache_lock(key, asyncio.Lock())
            assert wrapper._cache_locks == {key: lock}  # another lock object: untouched
            await wrapper._cleanup_cache_lock(key, lock)
            assert wrapper._cache_locks == {}

        run(main())

    def test_wrapper_and_cache_collected(self, recorder):
        import gc
        import weakref

        wrapper = DynamicComponent(recorder, {"k": Lazy.from_runtime("k")}, cache_instances=True)
        inner, _ = run(wrapper.run(k=1))
        inner.owner = wrapper  # a cycle through the cache
        refs = [weakref.ref(wrapper), weakref.ref(inner)]
        del wrapper, inner
        gc.collect()
        assert [ref() for ref in refs] == [None, None]

    def test_build_cache_key(self, recorder):
        wrapper = DynamicComponent(recorder)
        assert wrapper._build_cache_key({"b": [1], "a": 2}) == (recorder, ("dict", (("a", 2), ("b", ("list", (1,))))))
        assert wrapper._build_cache_key({"a": object()}) is None
