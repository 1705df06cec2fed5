import asyncio
import builtins
import contextlib
import gc
import inspect
import json
import logging
import weakref

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from vexa_core.observability import override_component_io_capture, tracing
from vexa_core.schema import Component, Event, main
from vexa_core.schema import component as component_module


@pytest.fixture
def exporter(monkeypatch):
    """Spans of the library's tracer, recorded in memory by the OpenTelemetry SDK."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("test"))
    return exporter


@pytest.fixture(autouse=True)
def fresh_global_level(monkeypatch):
    monkeypatch.setattr(Component, "_global_log_level", None)


class RecordingEmitter:
    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event)


def records_of(log_records, component):
    return log_records(component._logger.name)


class Echo(Component):
    """Echoes its text."""

    @main
    async def answer(self, text: str) -> str:
        """Return the text with an exclamation mark."""
        return text + "!"


class TestMainDecorator:
    def test_marks_and_returns_the_same_function(self):
        async def answer(self):
            return 1

        assert main(answer) is answer
        assert answer.__is_main__ is True

    @pytest.mark.parametrize("kind", [classmethod, staticmethod])
    def test_marks_the_wrapper_object(self, kind):
        async def answer(self):
            return 1

        wrapped = kind(answer)
        assert main(wrapped) is wrapped
        assert wrapped.__is_main__ is True
        assert not hasattr(answer, "__is_main__")

    @pytest.mark.parametrize(
        "target, name",
        [
            (lambda self: None, "<lambda>"),
            (staticmethod(len), "len"),
            (classmethod(lambda cls: None), "<lambda>"),
            (object(), "unknown"),
        ],
    )
    def test_blocking_callable_refused(self, target, name):
        with pytest.raises(TypeError) as info:
            main(target)
        assert str(info.value) == f"Main method {name!r} must be asynchronous"

    def test_module_surface(self):
        assert main.__module__ == "vexa_core.schema.component"
        assert Component.__module__ == "vexa_core.schema.component"
        assert list(inspect.signature(main).parameters) == ["method"]


class TestClassDeclaration:
    def test_plain_class(self):
        assert Component.__bases__ == (object,)
        assert type(Component) is type
        assert Component.__init__ is object.__init__
        Component()
        with pytest.raises(TypeError):
            Component(1)

    def test_class_attributes(self):
        assert Component._default_log_level == logging.DEBUG
        assert isinstance(Component._instances, weakref.WeakValueDictionary)
        assert Echo._instances is Component._instances
        assert Component.__annotations__ == {
            "_global_log_level": "int | None",
            "_instances": "WeakValueDictionary[int, Component]",
        }

    def test_member_order_and_kinds(self):
        names = [n for n in vars(Component) if not n.startswith("__") or n == "__init_subclass__"]
        names = [n for n in names if n not in ("_default_log_level", "_global_log_level", "_instances")]
        assert names == [
            "__init_subclass__", "get_main", "_get_input_params_model", "to_dynamic", "input_params", "log_level",
            "set_global_log_level", "_validate_log_level", "_logger", "run", "_execute_main", "_capture_span_input",
            "_capture_span_output", "_select_span_input", "_main_method_param_names", "_emit_lifecycle_event",
            "as_tool", "release_resources", "_capture_span_content", "_serialize_trace_content", "_log_io_event",
            "_run", "run_profile", "_analyze_run_method", "_get_method_signature", "_find_global_function",
            "_create_method_signature",
        ]
        d = vars(Component)
        for name in ("get_main", "_get_input_params_model", "_main_method_param_names"):
            assert isinstance(d[name], classmethod)
            assert d[name].__func__.cache_info().maxsize is None
        assert d["_analyze_run_method"].__func__.cache_info().maxsize == 128
        assert isinstance(d["_find_global_function"], staticmethod)
        assert d["_find_global_function"].__func__.cache_info().maxsize == 128
        for name in ("run", "_execute_main", "_emit_lifecycle_event", "release_resources", "_log_io_event", "_run"):
            assert inspect.iscoroutinefunction(d[name]), name
        for name in ("input_params", "run_profile"):
            assert isinstance(d[name], property) and d[name].fset is None
        for name in ("log_level", "_logger"):
            assert isinstance(d[name], property) and d[name].fset is not None

    def test_signatures(self):
        assert str(inspect.signature(Component.run)) == "(self, **kwargs: Any) -> Any"
        assert str(inspect.signature(Component.to_dynamic)) == (
            "(init_kwargs: 'dict[str, object | Lazy[object]] | None' = None, cache_instances: bool = False, "
            "cache_size: int | None = 256) -> 'DynamicComponent[Self]'")
        params = inspect.signature(Component._log_io_event).parameters
        assert [(p.name, p.kind.name, p.default) for p in params.values()] == [
            ("self", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
            ("event_message", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
            ("event_emitter", "POSITIONAL_OR_KEYWORD", None),
            ("should_log", "KEYWORD_ONLY", True),
        ]

    def test_subclass_seen_as_python_class(self):
        assert Echo.__mro__ == (Echo, Component, object)
        assert inspect.iscoroutinefunction(Echo().run)
        assert inspect.iscoroutinefunction(Echo.answer)
        assert Echo.get_main() is Echo.__dict__["answer"]

    def test_init_subclass_passes_keywords_up(self):
        seen = []

        class Base:
            def __init_subclass__(cls, **kwargs):
                seen.append(kwargs)

        class Mixed(Component, Base, flavour="x"):
            pass

        assert seen == [{"flavour": "x"}]
        with pytest.raises(TypeError):
            class Bad(Component, flavour="x"):
                pass

    def test_base_run_raises_not_implemented(self):
        with pytest.raises(NotImplementedError) as info:
            asyncio.run(Component()._run())
        assert info.value.args == ()

    def test_release_resources_does_nothing(self):
        assert asyncio.run(Component().release_resources()) is None

    def test_namespace_for_name_search(self):
        names = list(vars(component_module))
        assert names[names.index("annotations"):] == [
            "annotations", "inspect", "logging", "warnings", "lru_cache", "format_exc", "TYPE_CHECKING", "Any",
            "Callable", "Self", "cast", "WeakValueDictionary", "BaseModel", "to_json", "LoggerManager",
            "ComponentIOCaptureConfig", "SpanAttribute", "get_component_io_capture_config", "get_tracer", "Event",
            "generate_params_model", "Tool", "tool", "MethodSignature", "ParameterInfo", "ParameterKind",
            "RunProfile", "analyze_method", "MainMethodResolver", "main", "Component"]
        modules = [n for n in names if inspect.ismodule(vars(component_module)[n])]
        assert modules == ["inspect", "logging", "warnings"]
        assert vars(component_module)["__builtins__"] is vars(builtins)


class TestMainResolution:
    def test_precedence_main_over_property_with_warning_once(self, log_records):
        records = log_records("MainMethodResolver.Both")

        class Both(Component):
            __main_method__ = "other"

            @main
            async def marked(self):
                return "marked"

            async def other(self):
                return "other"

        assert Both.get_main() is Both.__dict__["marked"]
        assert Both.get_main() is Both.__dict__["marked"]
        assert [r.getMessage() for r in records] == [
            "Both @main decorator and __main_method__ property are defined in Both. The @main decorator takes "
            "precedence. This redundant configuration should be resolved."]
        assert records[0].levelno == logging.WARNING
        assert records[0].filename == "main_method_resolver.cpp"

    def test_main_method_property(self):
        class Named(Component):
            __main_method__ = "go"

            async def go(self, x):
                return x * 2

        assert Named.get_main() is Named.__dict__["go"]
        assert asyncio.run(Named().run(x=4)) == 8

    def test_property_none_falls_back_to_legacy(self, log_records):
        records = log_records("MainMethodResolver.Legacy")

        class Legacy(Component):
            __main_method__ = None

            async def _run(self, **kwargs):
                return kwargs

        assert Legacy.get_main() is Legacy.__dict__["_run"]
        assert asyncio.run(Legacy().run(a=1)) == {"a": 1}
        asyncio.run(Legacy().run(a=2))
        assert [r.getMessage() for r in records] == [
            "Using legacy _run method for Legacy. Consider using @main decorator to explicitly declare the main "
            "entrypoint."]

    def test_no_declaration_runs_base_run(self):
        class Bare(Component):
            pass

        assert Bare.get_main() is Component._run
        with pytest.raises(NotImplementedError):
            asyncio.run(Bare().run())

    def test_override_by_name_without_mark(self):
        class Parent(Component):
            @main
            async def go(self):
                return "parent"

        class Child(Parent):
            async def go(self):
                return "child"

        assert Child.get_main() is Child.__dict__["go"]
        assert asyncio.run(Child().run()) == "child"

    def test_own_mark_overrides_ancestors(self, conflicting_component):
        Joined = conflicting_component

        class Marked(*Joined.__bases__):
            @main
            async def c(self):
                return "c"

        with pytest.raises(TypeError) as info:
            Joined.get_main()
        assert str(info.value) == ("Conflicting main methods inherited from multiple ancestors in Joined. Please "
                                   "explicitly override with @main decorator.")
        # Not memoised: raised again, and again at each run.
        with pytest.raises(TypeError):
            Joined.get_main()
        with pytest.raises(TypeError):
            asyncio.run(Joined().run())
        assert asyncio.run(Marked().run()) == "c"

    def test_same_name_in_two_parents_agrees(self):
        class A(Component):
            @main
            async def go(self):
                return "a"

        class B(Component):
            @main
            async def go(self):
                return "b"

        class Joined(A, B):
            pass

        assert Joined.get_main() is A.__dict__["go"]

    def test_three_levels(self):
        class Grand(Component):
            @main
            async def g(self):
                return "g"

        class Parent(Grand):
            @main
            async def p(self):
                return "p"

        class Child(Parent):
            pass

        assert Parent.get_main() is Parent.__dict__["p"]
        with pytest.raises(TypeError, match="Conflicting main methods inherited"):
            Child.get_main()

    def test_marked_staticmethod_resolves_and_gets_instance(self):
        class Static(Component):
            @main
            @staticmethod
            async def go(first, x):
                return first, x

        instance = Static()
        assert Static.get_main() is Static.__dict__["go"].__func__
        assert asyncio.run(instance.run(x=1)) == (instance, 1)

    def test_marked_classmethod_is_never_resolved(self):
        class Klass(Component):
            __main_method__ = "fallback"

            @main
            @classmethod
            async def go(cls):
                return "go"

            async def fallback(self):
                return "fallback"

        assert Klass.get_main() is Klass.__dict__["fallback"]

    def test_class_named_component_is_skipped(self):
        class Component_(Component):
            @main
            async def go(self):
                return "go"

        Component_.__name__ = "Component"

        class Sub(Component_):
            pass

        assert Sub.get_main() is Component._run

    @pytest.mark.parametrize(
        "body, error, message",
        [
            ({"__main_method__": "missing"}, AttributeError,
             "Method 'missing' specified in __main_method__ does not exist in Bad"),
            ({"__main_method__": 3}, TypeError, "attribute name must be string, not 'int'"),
        ],
    )
    def test_validation_at_definition(self, body, error, message):
        with pytest.raises(error) as info:
            type("Bad", (Component,), body)
        assert str(info.value) == message

    def test_two_marks_in_one_body(self):
        with pytest.raises(TypeError) as info:
            class Bad(Component):
                @main
                async def first(self):
                    pass

                @main
                async def second(self):
                    pass

        assert str(info.value) == "Multiple main methods defined in Bad: first, second"

    def test_inherited_property_checked_in_subclass(self):
        class Parent(Component):
            __main_method__ = "go"

            async def go(self):
                pass

        del Parent.go
        with pytest.raises(AttributeError, match="does not exist in Child"):
            class Child(Parent):
                pass

    def test_memoised_per_class(self):
        class Counted(Component):
            @main
            async def go(self):
                pass

        first = Counted.get_main()
        Counted.go = None
        assert Counted.get_main() is first
        assert Counted().get_main() is first


class TestRun:
    def test_span_and_markers_logged(self, exporter, log_records):
        echo = Echo()
        records = records_of(log_records, echo)
        assert asyncio.run(echo.run(text="hi")) == "hi!"
        [span] = exporter.get_finished_spans()
        assert span.name == "Echo"
        assert dict(span.attributes) == {"vexa.component.name": "Echo"}
        assert [(r.levelno, r.getMessage()) for r in records] == [
            (logging.DEBUG, "[Start 'Echo']"), (logging.DEBUG, "[Finished 'Echo']")]
        # The records name the library's own statement, not whichever Python frame runs the task.
        assert {(r.filename, r.module) for r in records} == {("component.cpp", "component")}

    def test_markers_to_emitter_not_logged_when_disabled(self, exporter, log_records):
        class Quiet(Component):
            @main
            async def go(self, event_emitter=None):
                return "done"

        quiet = Quiet()
        quiet.log_level = logging.INFO
        records = records_of(log_records, quiet)
        emitter = RecordingEmitter()
        assert asyncio.run(quiet.run(event_emitter=emitter)) == "done"
        assert records == []
        assert [e.value for e in emitter.events] == ["[Start 'Quiet']", "[Finished 'Quiet']"]
        assert all(isinstance(e, Event) and e.level == 2 and e.type == "response" for e in emitter.events)

    @pytest.mark.parametrize("level, emitter, logged, emitted", [
        (logging.DEBUG, None, True, False),
        (logging.DEBUG, "emitter", True, True),
        (logging.INFO, None, False, False),
        (logging.INFO, "emitter", False, True),
    ])
    def test_marker_table(self, log_records, level, emitter, logged, emitted):
        class Table(Component):
            @main
            async def go(self, **kwargs):
                return None

        table = Table()
        table.log_level = level
        records = records_of(log_records, table)
        recorder = RecordingEmitter()
        kwargs = {"event_emitter": recorder} if emitter else {}
        assert asyncio.run(table.run(**kwargs)) is None
        assert bool(records) is logged
        assert bool(recorder.events) is emitted

    @pytest.mark.parametrize("event_level, expected", [
        ("INFO", ["[Start 'Echo']", "[Finished 'Echo']"]),
        ("WARN", []),
    ])
    def test_real_emitter_filters_markers_by_level(self, log_records, event_level, expected):
        from vexa_core.constants import EventLevel
        from vexa_core.event import EventEmitter
        from vexa_core.event.handler import StreamEventHandler

        async def scenario():
            handler = StreamEventHandler()
            emitter = EventEmitter(handlers=[handler], event_level=EventLevel[event_level])

            class Echo(Component):
                @main
                async def go(self, text, event_emitter):
                    return text

            echo = Echo()
            records = records_of(log_records, echo)
            assert await echo.run(text="x", event_emitter=emitter) == "x"
            await handler.close()
            values = [json.loads(item)["value"] async for item in handler.stream()]
            return values, [r.getMessage() for r in records]

        values, logged = asyncio.run(scenario())
        assert values == expected
        # The markers are still logged: the logger, not the emitter, decides that.
        assert logged == ["[Start 'Echo']", "[Finished 'Echo']"]

    def test_falsy_emitter_counts_but_receives_nothing(self):
        class Falsy(RecordingEmitter):
            def __bool__(self):
                return False

        calls = []

        class Watch(Component):
            async def _emit_lifecycle_event(self, message, emitter, *, should_process, should_log):
                calls.append((message, should_process, should_log))
                await super()._emit_lifecycle_event(message, emitter, should_process=should_process,
                                                    should_log=should_log)

            @main
            async def go(self, event_emitter):
                return "ok"

        watch = Watch()
        watch.log_level = logging.INFO
        emitter = Falsy()
        assert asyncio.run(watch.run(event_emitter=emitter)) == "ok"
        assert calls == [("[Start 'Watch']", True, False), ("[Finished 'Watch']", True, False)]
        assert emitter.events == []

    def test_emitter_passed_to_main(self):
        class Strict(Component):
            @main
            async def go(self):
                return "ok"

        with pytest.raises(TypeError, match="unexpected keyword argument 'event_emitter'"):
            asyncio.run(Strict().run(event_emitter=RecordingEmitter()))

    def test_failure_passes_through_span_without_finish(self, exporter):
        error = ValueError("boom")

        class Failing(Component):
            @main
            async def go(self, event_emitter=None):
                raise error

        emitter = RecordingEmitter()
        with pytest.raises(ValueError) as info:
            asyncio.run(Failing().run(event_emitter=emitter))
        assert info.value is error
        assert [e.value for e in emitter.events] == ["[Start 'Failing']"]
        [span] = exporter.get_finished_spans()
        assert span.status.status_code is StatusCode.ERROR
        assert [e.name for e in span.events] == ["exception"]

    def test_positional_argument_refused(self, exporter):
        with pytest.raises(TypeError):
            asyncio.run(Echo().run("x"))
        assert exporter.get_finished_spans() == ()

    def test_nested_components_nest_spans(self, exporter):
        class Outer(Component):
            @main
            async def go(self):
                return await Echo().run(text="in")

        assert asyncio.run(Outer().run()) == "in!"
        inner, outer = exporter.get_finished_spans()
        assert (inner.name, outer.name) == ("Echo", "Outer")
        assert inner.parent.span_id == outer.context.span_id

    def test_emitter_failure_propagates(self):
        class Broken:
            async def emit(self, event):
                raise RuntimeError("emitter down")

        with pytest.raises(RuntimeError, match="emitter down"):
            asyncio.run(Echo().run(text="x", event_emitter=Broken()))

    def test_overridden_execute_main_is_used(self):
        class Custom(Echo):
            async def _execute_main(self, **kwargs):
                return "custom"

        assert asyncio.run(Custom().run(text="x")) == "custom"

    def test_execute_main_without_main_uses_run_with_warning(self, log_records):
        class Odd(Component):
            @classmethod
            def get_main(cls):
                return None

            async def _run(self, **kwargs):
                return kwargs

        odd = Odd()
        records = records_of(log_records, odd)
        assert asyncio.run(odd.run(a=1)) == {"a": 1}
        assert ("_run method is deprecated and will be removed in a future release.\nUse the `@main` decorator "
                "instead.") in [r.getMessage() for r in records]

    def test_works_under_gather_and_anyio(self):
        import anyio

        async def scenario():
            results = await asyncio.gather(*(Echo().run(text=str(i)) for i in range(5)))
            assert results == [f"{i}!" for i in range(5)]

        asyncio.run(scenario())

        async def with_anyio():
            return await Echo().run(text="a")

        assert anyio.run(with_anyio) == "a!"


class TestRunSpanContract:
    """A run opens its span through the tracer's own start_as_current_span, whatever the tracer is."""

    def test_foreign_tracer_context_manager_is_used(self, monkeypatch):
        from contextlib import contextmanager

        seen = []

        class Span:
            def set_attribute(self, key, value):
                seen.append((key, value))

        class Tracer:
            @contextmanager
            def start_as_current_span(self, name):
                seen.append(("enter", name))
                try:
                    yield Span()
                except ValueError as error:
                    seen.append(("error", str(error)))
                    return  # suppressed: the with statement ends normally
                seen.append(("exit", name))

        monkeypatch.setattr(tracing, "_tracer", Tracer())
        assert asyncio.run(Echo().run(text="x")) == "x!"

        class Failing(Component):
            @main
            async def go(self):
                raise ValueError("swallowed")

        assert asyncio.run(Failing().run()) is None
        assert seen == [("enter", "Echo"), ("vexa.component.name", "Echo"), ("exit", "Echo"),
                        ("enter", "Failing"), ("vexa.component.name", "Failing"), ("error", "swallowed")]

    @pytest.mark.parametrize("module", [5, None, b"opentelemetry.trace"])
    def test_tracer_class_named_by_any_object(self, monkeypatch, module):
        """A tracer class's __module__ may be any object: a run compares it as text only when it is one,
        and leaves no error behind for a later call to trip over."""
        import contextlib

        class Span:
            def set_attribute(self, key, value):
                pass

        def inner(self, name):
            pass

        def start_as_current_span(self, name):
            return contextlib.nullcontext(Span())

        start_as_current_span.__wrapped__ = inner
        odd = type("Odd", (), {"start_as_current_span": start_as_current_span, "__module__": module})
        inner.__qualname__, inner.__module__ = "Odd.start_as_current_span", "opentelemetry.trace"
        monkeypatch.setattr(tracing, "_tracer", odd())
        assert [asyncio.run(Echo().run(text="x")) for _ in range(2)] == ["x!", "x!"]

    @pytest.mark.parametrize("scenario", ["returns", "fails", "fails and is suppressed"])
    @pytest.mark.parametrize("kind", ["function", "staticmethod", "classmethod", "callable object", "mock"])
    def test_span_manager_is_entered_and_left_as_a_with_statement_does(self, monkeypatch, context_managers, kind,
                                                                        scenario):
        class Span:
            def set_attribute(self, key, value):
                pass

        class Probe(Component):
            @main
            async def go(self):
                if scenario != "returns":
                    raise ValueError("boom")
                return "done"

        def statement(tracer):
            with tracer.start_as_current_span("Probe"):
                if scenario != "returns":
                    raise ValueError("boom")
                return "done"

        def component(tracer):
            monkeypatch.setattr(tracing, "_tracer", tracer)
            return asyncio.run(Probe().run())

        def outcome(run):
            trace = []
            manager = context_managers.make(kind, trace, suppress=scenario.endswith("suppressed"), value=Span())

            class Tracer:
                def start_as_current_span(self, name):
                    trace.append(("start", name))
                    return manager

            try:
                result = ("returned", run(Tracer()))
            except Exception as exc:
                result = ("raised", repr(exc))
            return result, context_managers.calls(manager, trace)

        expected = outcome(statement)
        assert outcome(component) == expected
        assert [name for name, _ in expected[1]][-2:] == ["__enter__", "__exit__"]

    @pytest.mark.parametrize("held", ["made on access", "mock", "unhashable callable object"])
    def test_start_not_held_as_a_class_function_is_called(self, monkeypatch, held):
        from contextlib import contextmanager
        from unittest import mock

        seen = []

        class Span:
            def set_attribute(self, key, value):
                pass

        @contextmanager
        def start(name):
            seen.append(name)
            yield Span()

        class MadeOnAccess:
            def __getattr__(self, name):
                if name == "start_as_current_span":
                    return start
                raise AttributeError(name)

        class Start:
            __hash__ = None

            def __call__(self, name):
                return start(name)

        class HoldsObject:
            start_as_current_span = Start()

        tracer = {"made on access": MadeOnAccess, "mock": mock.MagicMock,
                  "unhashable callable object": HoldsObject}[held]()
        if held == "mock":
            tracer.start_as_current_span.side_effect = start
        monkeypatch.setattr(tracing, "_tracer", tracer)
        assert asyncio.run(Echo().run(text="x")) == "x!"
        assert seen == ["Echo"]

    def test_tracer_classes_the_program_drops_are_forgotten(self, monkeypatch):
        class Span:
            def set_attribute(self, key, value):
                pass

        kept = []
        for _ in range(20):
            class Tracer:
                def start_as_current_span(self, name):
                    return contextlib.nullcontext(Span())

            kept += [weakref.ref(Tracer), weakref.ref(Tracer.start_as_current_span)]
            with monkeypatch.context() as patch:
                patch.setattr(tracing, "_tracer", Tracer())
                assert asyncio.run(Echo().run(text="x")) == "x!"
        del Tracer
        gc.collect()
        assert [ref() for ref in kept] == [None] * len(kept)

    def test_patched_sdk_start_is_honoured(self, exporter, monkeypatch):
        from opentelemetry.sdk.trace import Tracer

        calls = []
        original = Tracer.start_as_current_span

        def patched(self, name, *args, **kwargs):
            calls.append(name)
            return original(self, name, *args, **kwargs)

        monkeypatch.setattr(Tracer, "start_as_current_span", patched)
        asyncio.run(Echo().run(text="x"))
        assert calls == ["Echo"]
        assert [s.name for s in exporter.get_finished_spans()] == ["Echo"]

    @pytest.mark.parametrize("proxied", [False, True])
    def test_start_replaced_on_the_tracer_instance_is_honoured(self, exporter, monkeypatch, proxied):
        from opentelemetry import trace

        sdk_tracer = tracing._tracer
        calls = []
        original = sdk_tracer.start_as_current_span

        def patched(name, *args, **kwargs):
            calls.append(name)
            return original(name, *args, **kwargs)

        monkeypatch.setattr(sdk_tracer, "start_as_current_span", patched)
        if proxied:
            proxy = trace.ProxyTracer("test")
            proxy._real_tracer = sdk_tracer
            monkeypatch.setattr(tracing, "_tracer", proxy)
        asyncio.run(Echo().run(text="x"))
        assert calls == ["Echo"]
        assert [s.name for s in exporter.get_finished_spans()] == ["Echo"]

    def test_proxy_tracer_delegates_to_real_tracer(self, monkeypatch):
        from opentelemetry import trace

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        proxy = trace.ProxyTracer("test")
        proxy._real_tracer = provider.get_tracer("test")
        monkeypatch.setattr(tracing, "_tracer", proxy)

        class Inner(Component):
            @main
            async def go(self):
                return trace.get_current_span().name

        assert asyncio.run(Inner().run()) == "Inner"
        assert [s.name for s in exporter.get_finished_spans()] == ["Inner"]

    def test_span_is_current_in_main_and_restored(self, exporter):
        from opentelemetry import trace

        class Inner(Component):
            @main
            async def go(self):
                return trace.get_current_span()

        before = trace.get_current_span()
        span = asyncio.run(Inner().run())
        assert span.name == "Inner" and not span.is_recording()
        assert trace.get_current_span() is before

    def test_cancellation_is_not_an_error_status(self, exporter):
        class Slow(Component):
            @main
            async def go(self):
                await asyncio.sleep(10)

        async def scenario():
            task = asyncio.create_task(Slow().run())
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(scenario())
        [span] = exporter.get_finished_spans()
        assert span.status.status_code is StatusCode.UNSET

    def test_error_status_description(self, exporter):
        class Failing(Component):
            @main
            async def go(self):
                raise KeyError("k")

        with pytest.raises(KeyError):
            asyncio.run(Failing().run())
        [span] = exporter.get_finished_spans()
        assert span.status.description == "KeyError: 'k'"
        assert span.events[0].attributes["exception.type"] == "KeyError"


class TestLogIoEvent:
    @pytest.mark.parametrize("message, emitter, should_log, logged, emitted", [
        ("", True, True, [], []),
        ("msg", False, True, ["msg"], []),
        ("msg", True, False, [], ["msg"]),
        ("100% sure", True, True, ["100% sure"], ["100% sure"]),
    ])
    def test_table(self, log_records, message, emitter, should_log, logged, emitted):
        echo = Echo()
        records = records_of(log_records, echo)
        recorder = RecordingEmitter()
        asyncio.run(echo._log_io_event(message, recorder if emitter else None, should_log=should_log))
        assert [r.getMessage() for r in records] == logged
        assert [e.value for e in recorder.events] == emitted

    def test_should_log_is_keyword_only(self):
        with pytest.raises(TypeError):
            asyncio.run(Echo()._log_io_event("m", None, True))

    def test_instance_default_level_wins(self, log_records):
        echo = Echo()
        echo._default_log_level = logging.WARNING
        records = records_of(log_records, echo)
        asyncio.run(echo._log_io_event("m"))
        assert [r.levelno for r in records] == [logging.WARNING]

    @pytest.mark.parametrize("level", [2**31 + logging.INFO, 2**32 + logging.DEBUG])
    def test_a_wide_default_level_is_logged_at_its_full_width(self, log_records, level):
        echo = Echo()
        echo._default_log_level = level
        records = records_of(log_records, echo)
        asyncio.run(echo._log_io_event("m"))
        assert [r.levelno for r in records] == [level]

    def test_emitter_without_emit(self):
        with pytest.raises(AttributeError):
            asyncio.run(Echo()._log_io_event("m", object()))


class TestLogLevels:
    def test_class_default(self):
        class Loud(Component):
            _default_log_level = logging.INFO

        class Plain(Component):
            pass

        assert Loud().log_level == logging.INFO
        assert Plain().log_level == logging.DEBUG

    def test_global_level_precedence(self):
        a, b = Echo(), Echo()
        assert a.log_level == logging.DEBUG
        Echo.set_global_log_level(logging.WARNING)
        assert Component._global_log_level == logging.WARNING
        assert (a.log_level, b.log_level, Echo().log_level) == (30, 30, 30)
        a.log_level = logging.ERROR
        assert (a.log_level, b.log_level) == (40, 30)
        Component.set_global_log_level(logging.INFO)
        assert (a.log_level, b.log_level) == (20, 20)
        assert "_global_log_level" not in vars(Echo)

    @pytest.mark.parametrize("level", [None, "INFO", 15, 1.5, True])
    def test_invalid_levels(self, level):
        echo = Echo()
        with pytest.raises(ValueError) as info:
            echo.log_level = level
        assert str(info.value) == "The provided level must be a valid logging level."
        with pytest.raises(ValueError):
            Component.set_global_log_level(level)
        assert Component._global_log_level is None
        assert "_log_level" not in vars(echo)

    @pytest.mark.parametrize("level", [0, False, logging.CRITICAL])
    def test_valid_edge_levels(self, level):
        echo = Echo()
        echo.log_level = level
        assert echo.log_level == level

    def test_registry_is_weak(self):
        echo = Echo()
        echo.log_level
        assert Component._instances[id(echo)] is echo
        key = id(echo)
        del echo
        import gc

        gc.collect()
        assert key not in Component._instances

    def test_logger_shared_by_class_name(self):
        a, b = Echo(), Echo()
        assert a._logger is b._logger
        assert a._logger.name.endswith("Echo")
        a.log_level = logging.ERROR
        assert a._logger.level == logging.ERROR
        assert b.log_level == logging.DEBUG
        Component.set_global_log_level(logging.WARNING)
        assert a._logger.level == logging.WARNING

    def test_assigned_logger(self):
        echo = Echo()
        echo.log_level = logging.ERROR
        custom = logging.getLogger("custom-component-logger")
        custom.setLevel(logging.DEBUG)
        echo._logger = custom
        assert echo._logger is custom
        assert custom.level == logging.ERROR
        with pytest.raises(TypeError) as info:
            echo._logger = "nope"
        assert str(info.value) == "_logger must be an instance of logging.Logger"
        assert echo._logger is custom

    def test_default_change_does_not_reach_resolved_instance(self, monkeypatch):
        class Changing(Component):
            pass

        instance = Changing()
        assert instance.log_level == logging.DEBUG
        monkeypatch.setattr(Changing, "_default_log_level", logging.ERROR)
        assert instance.log_level == logging.DEBUG
        assert Changing().log_level == logging.ERROR


class Search(Component):
    @main
    async def go(self, query, top_k=5, limit=10, event_emitter=None):
        return {"query": query, "top_k": top_k}


def captured(exporter):
    [span] = exporter.get_finished_spans()
    return {k: v for k, v in span.attributes.items() if k != "vexa.component.name"}


class TestSpanCapture:
    def test_off_by_default(self, exporter):
        asyncio.run(Search().run(query="q"))
        assert captured(exporter) == {}

    @pytest.mark.parametrize("selector, expected", [
        (True, '{"query":"q","top_k":3}'),
        (["top_k", "query"], '{"top_k":3,"query":"q"}'),
        (["query", "limit", "query"], '{"query":"q"}'),
    ])
    def test_input_selection(self, exporter, log_records, selector, expected):
        search = Search()
        records = records_of(log_records, search)
        with override_component_io_capture({"capture_input": selector, "capture_output": True}):
            asyncio.run(search.run(query="q", top_k=3, event_emitter=RecordingEmitter()))
        assert captured(exporter) == {"vexa.component.input": expected,
                                      "vexa.component.output": '{"query":"q","top_k":3}'}
        assert [r for r in records if r.levelno >= logging.WARNING] == []

    @pytest.mark.parametrize("selector", [False, []])
    def test_falsy_selector_captures_nothing(self, exporter, selector):
        with override_component_io_capture({"capture_input": selector}):
            asyncio.run(Search().run(query="q"))
        assert captured(exporter) == {}

    def test_unknown_names_rejected_with_warning(self, exporter, log_records):
        echo = Echo()
        records = records_of(log_records, echo)
        with override_component_io_capture({"capture_input": ["nope", "event_emitter"]}):
            asyncio.run(echo.run(text="x"))
        assert captured(exporter) == {"vexa.component.input": "{}"}
        assert [r.getMessage() for r in records if r.levelno == logging.WARNING] == [
            "Ignoring component input capture key(s) ['nope', 'event_emitter'] that are not parameters of Echo."]

    def test_var_keyword_main_accepts_any_name(self, exporter):
        class Open(Component):
            @main
            async def go(self, **kwargs):
                return None

        with override_component_io_capture({"capture_input": ["anything"]}):
            asyncio.run(Open().run(anything=1))
        assert captured(exporter) == {"vexa.component.input": '{"anything":1}'}

    def test_parameter_names_inspected_once(self, exporter, monkeypatch):
        calls = []
        real = inspect.signature

        class Once(Component):
            @main
            async def go(self, a):
                return a

        def counting(obj, *args, **kwargs):
            if obj is Once.__dict__["go"]:
                calls.append(obj)
            return real(obj, *args, **kwargs)

        monkeypatch.setattr(inspect, "signature", counting)
        with override_component_io_capture({"capture_input": ["a"]}):
            asyncio.run(Once().run(a=1))
            asyncio.run(Once().run(a=2))
        assert len(calls) == 1
        assert Once._main_method_param_names() == {"a"}

    def test_unresolvable_main_captures_unchecked_and_warns_each_run(self, exporter, log_records,
                                                                      conflicting_component):
        Joined = conflicting_component
        joined = Joined()
        records = records_of(log_records, joined)
        with override_component_io_capture({"capture_input": ["x", "y"]}):
            for _ in range(2):
                with pytest.raises(TypeError, match="Conflicting"):
                    asyncio.run(joined.run(x=1))
        spans = exporter.get_finished_spans()
        assert [s.attributes["vexa.component.input"] for s in spans] == ['{"x":1}', '{"x":1}']
        assert [r.getMessage() for r in records if r.levelno == logging.WARNING] == [
            "Could not resolve main method parameters for Joined; skipping input capture key validation."] * 2

    def test_unserialisable_output_skipped(self, exporter, log_records):
        marker = object()

        class Odd(Component):
            @main
            async def go(self):
                return marker

        odd = Odd()
        records = records_of(log_records, odd)
        with override_component_io_capture({"capture_output": True}):
            assert asyncio.run(odd.run()) is marker
        assert captured(exporter) == {}
        [warning] = [r.getMessage() for r in records if r.levelno == logging.WARNING]
        assert warning.startswith("Skipping span content for 'vexa.component.output': ")

    @pytest.mark.parametrize("text, written", [("a" * 8, True), ("a" * 9, False)])
    def test_size_limit(self, exporter, log_records, text, written):
        class Plain(Component):
            @main
            async def go(self):
                return text

        plain = Plain()
        records = records_of(log_records, plain)
        with override_component_io_capture({"capture_output": True, "max_attribute_bytes": 10}):
            asyncio.run(plain.run())
        if written:
            assert captured(exporter) == {"vexa.component.output": json.dumps(text)}
        else:
            assert captured(exporter) == {}
            assert [r.getMessage() for r in records if r.levelno == logging.WARNING] == [
                "Skipping span content for 'vexa.component.output': Serialized trace content exceeds the configured "
                "attribute size limit.."]

    def test_size_counts_utf8_bytes(self, exporter):
        class Accent(Component):
            @main
            async def go(self):
                return "é"

        with override_component_io_capture({"capture_output": True, "max_attribute_bytes": 4}):
            asyncio.run(Accent().run())
        assert captured(exporter) == {"vexa.component.output": '"é"'}

    def test_serializer_override(self, exporter):
        class Redacting(Echo):
            def _serialize_trace_content(self, content):
                return "<redacted>"

        with override_component_io_capture({"capture_input": True, "capture_output": True}):
            asyncio.run(Redacting().run(text="secret"))
        assert captured(exporter) == {"vexa.component.input": "<redacted>", "vexa.component.output": "<redacted>"}

    def test_none_output_is_json_null(self, exporter):
        class Nothing(Component):
            @main
            async def go(self):
                return None

        with override_component_io_capture({"capture_output": True}):
            asyncio.run(Nothing().run())
        assert captured(exporter) == {"vexa.component.output": "null"}

    def test_set_attribute_failure_reaches_run(self):
        class BadSpan:
            def set_attribute(self, key, value):
                raise RuntimeError("span refused")

        config = component_module.ComponentIOCaptureConfig(capture_output=True)
        with pytest.raises(RuntimeError, match="span refused"):
            Echo()._capture_span_output(BadSpan(), "x", config)

    def test_serialize_uses_pydantic_json(self):
        assert Echo()._serialize_trace_content({"a": [1, 2], "b": {1, 2}}) == '{"a":[1,2],"b":[1,2]}'


def module_level_helper(**kwargs):
    return kwargs


class Planner(Component):
    async def _run(self, **kwargs):
        text = kwargs["text"]
        await self.step(**kwargs)
        await self.step(**kwargs)
        module_level_helper(**kwargs)
        await super()._run(**kwargs)
        self.numbers(**kwargs)
        return text, kwargs.get("limit")

    def step(self, text, limit=10):
        return text

    @classmethod
    async def numbers(cls, a: int, b=None, *rest, key: "str" = "k", **extra):
        return a


class Probe(Component):
    step = property(lambda self: None)

    async def _run(self, **kwargs):
        return self.step(**kwargs)


class TestRunProfile:
    def test_profile_of_legacy_component(self):
        profile = Planner().run_profile
        assert profile.arg_usages.required == ["text"]
        assert profile.arg_usages.optional == ["limit"]
        assert profile.full_pass_methods == [
            "Planner.step", "Planner.step", "module_level_helper", "_run", "Planner.numbers"]
        signatures = {k: v.model_dump(mode="json") for k, v in profile.method_signatures.items()}
        assert list(signatures) == ["Planner.step", "module_level_helper", "_run", "Planner.numbers"]
        assert signatures["Planner.step"] == {
            "parameters": {"text": {"kind": "positional_or_keyword", "default": None, "annotation": None},
                           "limit": {"kind": "positional_or_keyword", "default": "10", "annotation": None}},
            "is_async": False}
        assert signatures["module_level_helper"] == {"parameters": {}, "is_async": False}
        assert signatures["_run"] == {
            "parameters": {"kwargs": {"kind": "var_keyword", "default": None, "annotation": None}}, "is_async": True}
        assert signatures["Planner.numbers"] == {
            "parameters": {
                "a": {"kind": "positional_or_keyword", "default": None, "annotation": "<class 'int'>"},
                "b": {"kind": "positional_or_keyword", "default": "None", "annotation": None},
                "rest": {"kind": "var_positional", "default": None, "annotation": None},
                "key": {"kind": "keyword_only", "default": "k", "annotation": "str"},
                "extra": {"kind": "var_keyword", "default": None, "annotation": None}},
            "is_async": True}

    def test_shared_by_instances_and_memoised(self):
        first, second = Planner(), Planner()
        assert first.run_profile is second.run_profile
        assert Planner._analyze_run_method() is first.run_profile

    def test_empty_for_untouched_kwargs(self):
        class Quiet(Component):
            async def _run(self, **kwargs):
                return 1

        profile = Quiet().run_profile
        assert profile == component_module.RunProfile()

    def test_library_run_gives_empty_profile_without_warning(self, recwarn):
        class Modern(Component):
            @main
            async def go(self):
                pass

        assert Modern().run_profile == component_module.RunProfile()
        assert Component().run_profile == component_module.RunProfile()
        assert [w for w in recwarn if issubclass(w.category, RuntimeWarning)] == []

    def test_unreadable_source_warns_once(self):
        namespace = {}
        exec("async def _run(self, **kwargs):\n    return kwargs['a']\n", namespace)
        Interactive = type("Interactive", (Component,), {"_run": namespace["_run"]})
        with pytest.warns(RuntimeWarning) as caught:
            profile = Interactive().run_profile
        assert profile == component_module.RunProfile()
        [warning] = caught
        text = str(warning.message)
        assert text.startswith("Failed to analyze the _run method: could not get source code.\nTraceback")
        assert warning.filename == __file__
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert Interactive().run_profile is profile

    def test_property_callee_raises_signature_error(self):
        with pytest.raises(TypeError):
            Probe().run_profile

    def test_get_method_signature_class_part(self):
        empty = {"parameters": {}, "is_async": False}
        assert Planner._get_method_signature("Other.step").model_dump() == empty
        assert Planner._get_method_signature("Planner.missing").model_dump() == empty
        assert list(Planner._get_method_signature("step").parameters) == ["text", "limit"]

    @pytest.mark.parametrize("split, error", [
        (5, TypeError), (["step"], ValueError), (["Planner", "step", "x"], ValueError), (("Planner", "step"), None),
    ])
    def test_get_method_signature_name_split_like_unpacking(self, split, error):
        class Name(str):
            def rsplit(self, *args):
                return split
        if error is None:
            assert list(Planner._get_method_signature(Name("Planner.step")).parameters) == ["text", "limit"]
        else:
            with pytest.raises(error, match="unpack"):
                Planner._get_method_signature(Name("Planner.step"))

    def test_find_global_function_searches_library_module(self):
        assert Component._find_global_function("module_level_helper") is None
        assert Component._find_global_function("main") is component_module.main
        assert Component._find_global_function("getsource") is inspect.getsource
        assert Component._find_global_function("len") is None
        assert Component._find_global_function("Component") is Component

    def test_lru_bound_reanalyses(self):
        made = [type(f"Many{i}", (Component,), {}) for i in range(130)]
        for cls in made:
            cls._analyze_run_method()
        before = Planner._analyze_run_method()
        for cls in made:
            cls._analyze_run_method()
        assert Planner._analyze_run_method() is not before


class TestInputParams:
    def test_model_of_main_method(self):
        first, second = Echo(), Echo()
        assert first.input_params is second.input_params is Echo._get_input_params_model()
        assert first.input_params.__name__ == "EchoParams"
        assert list(first.input_params.model_fields) == ["text"]

    def test_subclass_gets_its_own_model(self):
        class Louder(Echo):
            pass

        assert Louder().input_params is not Echo().input_params
        assert Louder().input_params.__name__ == "LouderParams"

    def test_legacy_model_from_source(self):
        model = Planner().input_params
        assert list(model.model_fields) == ["text", "limit"]
        assert model.model_fields["text"].is_required()

    def test_failure_logged_once_and_memoised(self, log_records):
        records = log_records("vexa_core.schema.component")

        class Refused(Component):
            @main
            async def go(self, model_dump: int):
                pass

        assert Refused().input_params is None
        assert Refused().input_params is None
        [record] = records
        assert record.getMessage() == "Failed to generate input params model for Refused"
        assert (record.msg, record.args) == ("Failed to generate input params model for %s", ("Refused",))
        assert record.levelno == logging.ERROR and record.exc_info[0] is ValueError

    def test_resolution_error_not_memoised(self, log_records, conflicting_component):
        Joined = conflicting_component
        records = log_records("vexa_core.schema.component")
        for _ in range(2):
            with pytest.raises(TypeError):
                Joined().input_params
        assert records == []


class TestConversions:
    def test_as_tool_refuses_legacy(self):
        with pytest.raises(RuntimeError) as info:
            Planner().as_tool()
        assert str(info.value) == (
            "Component main method is not declared. Use @main or __main_method__ before converting to a tool.")
        with pytest.raises(RuntimeError):
            Component().as_tool()

    def test_as_tool(self):
        from vexa_core.schema import Tool

        first, second = Echo(), Echo()
        tool = first.as_tool()
        assert isinstance(tool, Tool)
        assert (tool.name, tool.title) == ("Echo", None)
        assert tool.description == "Return the text with an exclamation mark."
        assert list(tool.input_schema["properties"]) == ["text"]
        assert tool.func.__self__ is first
        named = second.as_tool(name="shout", description="d", title="t")
        assert (named.name, named.description, named.title) == ("shout", "d", "t")
        assert named.func.__self__ is second
        assert asyncio.run(tool.func(text="a")) == "a!"

    def test_as_tool_with_main_method_property(self):

        class Named(Component):
            __main_method__ = "go"

            async def go(self, x: int) -> int:
                return x

        assert Named().as_tool(name="").name == "Named"

    def test_as_tool_refuses_non_tool_result(self, monkeypatch):
        monkeypatch.setattr(component_module, "tool", lambda **kw: (lambda f: "not a tool"))
        with pytest.raises(TypeError) as info:
            Echo().as_tool()
        assert str(info.value) == "Failed to convert component main method into a Tool instance."

    def test_to_dynamic(self):
        from vexa_core.schema import DynamicComponent

        wrapper = Echo.to_dynamic()
        assert isinstance(wrapper, DynamicComponent)
        assert asyncio.run(wrapper.run(text="via wrapper")) == "via wrapper!"
        with pytest.raises(TypeError, match="cache_size"):
            Echo.to_dynamic(cache_size=0)
        with pytest.raises(TypeError, match="concrete Component subtype"):
            Component.to_dynamic()

    def test_to_dynamic_imports_when_called(self, monkeypatch):
        import sys

        calls = []

        class Fake:
            def __init__(self, **kwargs):
                calls.append(kwargs)

        monkeypatch.setitem(sys.modules, "vexa_core.schema.dynamic_component",
                            type(sys)("vexa_core.schema.dynamic_component"))
        sys.modules["vexa_core.schema.dynamic_component"].DynamicComponent = Fake
        assert isinstance(Echo.to_dynamic(), Fake)
        assert calls == [{"component_class": Echo, "init_kwargs": None, "cache_instances": False, "cache_size": 256}]


# Runs after the hostile key's helpers, with `use` defined before it: a run whose read of a class through
# `type(obj)` meets the key, which moves obj to another class and collects the old one. Shows, for a
# reference run and then for the library's run before and after a collection, the outcome and the spans
# started.
CLASS_ASSIGNED_DURING_A_RUN = """
import asyncio
import contextlib

from vexa_core.observability import tracing
from vexa_core.schema import Component, main

started = []


class Span:
    def set_attribute(self, key, value):
        pass


def tracer_class(name):
    def start_as_current_span(self, span_name):
        started.append((name, span_name))
        return contextlib.nullcontext(Span())

    return {"start_as_current_span": start_as_current_span}


Other = type("Other", (), tracer_class("Other"))
tracing._tracer = type("Recorder", (), tracer_class("Recorder"))()


class Echo(Component):
    @main
    async def go(self):
        return "ran"


class Plain(Component):
    @main
    async def go(self):
        return "plain"


def hostile_tracer():
    # The run reads start_as_current_span, __module__ and __qualname__ of the tracer's class.
    key = swapping_key("__module__", lambda: setattr(tracer, "__class__", Other))
    tracer = type("Hostile", (), {key: None, **tracer_class("Hostile")})()
    key.arm()
    return tracer


def hostile_component():
    # The run reads _logger of the component's class, which looks in the metaclass first.
    key = swapping_key("_logger", lambda: setattr(component, "__class__", Plain))

    class Hostile(Component, metaclass=type("Meta", (type,), {key: None})):
        @main
        async def go(self):
            return "hostile"

    component = Hostile()
    key.arm()
    return component


def tracer_in_python():
    tracer = hostile_tracer()
    cls = type(tracer)
    cls.start_as_current_span, cls.__module__, cls.__qualname__
    with tracer.start_as_current_span("Echo"):
        return "ran"


def run_with_tracer():
    tracing._tracer = hostile_tracer()
    return asyncio.run(Echo().run())


runs = {
    "tracer": [tracer_in_python, run_with_tracer],
    "component": [lambda: asyncio.run(Plain().run()), lambda: asyncio.run(hostile_component().run())],
}[use]
for run in [*runs, gc.collect, runs[-1]]:
    started.clear()
    result = outcome(run)
    if run is not gc.collect:
        show((result, started))
"""


class TestClassAssignedDuringARun:
    @pytest.mark.parametrize("use, expected", [
        ("tracer", (("returned", "ran"), [("Other", "Echo")])),
        ("component", (("returned", "plain"), [("Recorder", "Plain")])),
    ])
    def test_the_class_read_is_held_until_the_read_ends(self, run_hostile, use, expected):
        """A class-dict key's __eq__ may move the tracer, or the component, to another class and collect
        the old one while the run reads from it: the run reads on from the class it started with, as
        `type(obj).name` does in Python, and then goes on as with an object of the new class."""
        lines = run_hostile(f"use = {use!r}\n" + CLASS_ASSIGNED_DURING_A_RUN)
        assert lines == [repr(expected)] * 3
