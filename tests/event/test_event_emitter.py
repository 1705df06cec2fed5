import asyncio
import gc
import inspect
import json
import subprocess
import sys

import pytest

from vexa_core.constants import EventLevel
from vexa_core.event import EventEmitter
from vexa_core.event import event_emitter as module
from vexa_core.event.handler import ConsoleEventHandler, PrintEventHandler, StreamEventHandler
from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.event.hook import JSONStringifyEventHook
from vexa_core.event.hook.event_hook import BaseEventHook
from vexa_core.schema import Event

LEVEL_ERROR = "Invalid EventLevel: {!r}. Valid values: [0, 1, 2, 3, 4, 5]."


class Recorder(BaseEventHandler):
    def __init__(self, name=None, log=None, fail=False):
        super().__init__(name)
        self.log = [] if log is None else log
        self.fail = fail

    async def emit(self, event):
        self.log.append((self.name, event))
        await asyncio.sleep(0)
        if self.fail:
            raise RuntimeError(f"{self.name} failed")

    async def close(self):
        self.log.append((self.name, "closed"))


class Tag(BaseEventHook):
    def __init__(self, tag, log=None):
        self.tag, self.log = tag, log

    async def __call__(self, event):
        if self.log is not None:
            self.log.append(self.tag)
        return Event(value=f"{event.value}+{self.tag}", level=event.level)


def emit(emitter, event, **kwargs):
    assert asyncio.run(emitter.emit(event, **kwargs)) is None


class TestConstruction:
    def test_attributes(self):
        handlers, hooks = [Recorder()], [Tag("a")]
        emitter = EventEmitter(handlers, EventLevel.WARN, hooks)
        assert emitter.handlers is handlers and emitter.hooks is hooks and emitter.severity is EventLevel.WARN

    def test_empty_hooks_replaced_by_new_list(self):
        hooks = []
        emitter = EventEmitter([Recorder()], hooks=hooks)
        assert emitter.hooks == [] and emitter.hooks is not hooks
        assert EventEmitter([Recorder()]).hooks == []

    @pytest.mark.parametrize("handlers, level, error, text", [
        ([], EventLevel.INFO, ValueError, "The event handlers can not be empty."),
        (None, 99, ValueError, "The event handlers can not be empty."),
        ([Recorder()], 99, ValueError, LEVEL_ERROR.format(99)),
        ([Recorder()], "INFO", ValueError, LEVEL_ERROR.format("INFO")),
    ])
    def test_refused(self, handlers, level, error, text):
        with pytest.raises(error) as info:
            EventEmitter(handlers, level)
        assert str(info.value) == text

    def test_integer_level_stored_unconverted(self):
        emitter = EventEmitter([Recorder()], 3)
        assert emitter.severity == 3 and type(emitter.severity) is int

    def test_signature(self):
        assert str(inspect.signature(EventEmitter.emit)) == (
            "(self, event: vexa_core.schema.event.Event, disabled_handlers: list[str] | None = None) -> None")
        assert inspect.iscoroutinefunction(EventEmitter.emit) and inspect.iscoroutinefunction(EventEmitter.close)


class TestFactories:
    @pytest.mark.parametrize("factory, handler_class, extra", [
        ("with_console_handler", ConsoleEventHandler, {"color_map": {"code": "red"}}),
        ("with_print_handler", PrintEventHandler, {"color_map": {"code": "red"}, "padding_char": "*"}),
        ("with_stream_handler", StreamEventHandler, {"stream_delay": 0.5}),
    ])
    def test_one_handler(self, factory, handler_class, extra):
        class Mine(EventEmitter):
            pass

        hooks = [Tag("t")]
        emitter = getattr(Mine, factory)(EventLevel.ERROR, hooks, name="h", **extra)
        assert type(emitter) is Mine and emitter.severity is EventLevel.ERROR and emitter.hooks is hooks
        [handler] = emitter.handlers
        assert type(handler) is handler_class and handler.name == "h"
        for key, value in extra.items():
            assert getattr(handler, key) == value

    def test_keyword_only_options(self):
        with pytest.raises(TypeError):
            EventEmitter.with_stream_handler(EventLevel.INFO, None, "name")

    def test_handler_error_comes_first(self):
        with pytest.raises(ValueError, match="stream delay"):
            EventEmitter.with_stream_handler(event_level=99, stream_delay=-1.0)


class TestEmit:
    @pytest.mark.parametrize("severity, delivered", [
        (EventLevel.INFO, ["INFO", "WARN", "ERROR", "FATAL"]),
        (EventLevel.WARN, ["WARN", "ERROR", "FATAL"]),
        (3, ["WARN", "ERROR", "FATAL"]),
        (EventLevel.TRACE, [level.name for level in EventLevel]),
    ])
    def test_level_filter(self, severity, delivered):
        log = []
        hook_log = []
        emitter = EventEmitter([Recorder(log=log)], severity, [Tag("h", hook_log)])
        for level in EventLevel:
            emit(emitter, Event(value=level.name, level=level))
        assert [event.value for _, event in log] == [f"{name}+h" for name in delivered]
        assert len(hook_log) == len(delivered)

    def test_hooks_in_order_then_handlers(self):
        log, hook_log = [], []
        emitter = EventEmitter([Recorder("a", log), Recorder("b", log)], hooks=[Tag("1", hook_log), Tag("2", hook_log)])
        emit(emitter, Event(value="v"))
        assert hook_log == ["1", "2"]
        assert [(name, event.value) for name, event in log] == [("a", "v+1+2"), ("b", "v+1+2")]
        assert log[0][1] is log[1][1]

    @pytest.mark.parametrize("disabled, expected", [
        (None, ["a", "b", "a"]), ([], ["a", "b", "a"]), (["a"], ["b"]), (("b", "zzz"), ["a", "a"]),
        (["a", "b"], []),
    ])
    def test_disabled_handlers(self, disabled, expected):
        log, hook_log = [], []
        emitter = EventEmitter([Recorder("a", log), Recorder("b", log), Recorder("a", log)], hooks=[Tag("h", hook_log)])
        emit(emitter, Event(), disabled_handlers=disabled)
        assert [name for name, _ in log] == expected and hook_log == ["h"]

    def test_unnamed_handler_disabled_by_class_name(self, capture):
        console = ConsoleEventHandler()
        out = capture(console)
        log = []
        emit(EventEmitter([console, Recorder(log=log)]), Event(), disabled_handlers=["ConsoleEventHandler"])
        assert out.getvalue() == "" and len(log) == 1

    def test_handler_error_stops_delivery(self):
        log = []
        emitter = EventEmitter([Recorder("a", log), Recorder("b", log, fail=True), Recorder("c", log)])
        with pytest.raises(RuntimeError, match="b failed"):
            emit(emitter, Event())
        assert [name for name, _ in log] == ["a", "b"]

    def test_hook_error_stops_everything(self):
        log = []
        emitter = EventEmitter([Recorder(log=log)], hooks=[JSONStringifyEventHook(), Tag("never", log)])
        with pytest.raises(TypeError, match="not JSON serializable"):
            emit(emitter, Event(value={"s": {1}}))
        assert log == []

    def test_failing_hook_call_keeps_no_reference(self):
        def hook(event):
            raise ValueError("refused")

        emitter = EventEmitter([Recorder()], hooks=[hook])
        before = sys.getrefcount(hook)
        for _ in range(10):
            with pytest.raises(ValueError, match="refused"):
                emit(emitter, Event())
        gc.collect()  # the tracebacks' frames hold the hook until their cycles go
        assert sys.getrefcount(hook) == before

    def test_not_an_event(self):
        log = []
        with pytest.raises(AttributeError, match="level"):
            emit(EventEmitter([Recorder(log=log)]), "text")
        assert log == []

    def test_disabled_not_iterable_after_hooks(self):
        log, hook_log = [], []
        emitter = EventEmitter([Recorder(log=log)], hooks=[Tag("h", hook_log)])
        with pytest.raises(TypeError):
            emit(emitter, Event(), disabled_handlers=5)
        assert hook_log == ["h"] and log == []

    def test_live_lists(self):
        log, hook_log = [], []
        handlers, hooks = [Recorder("a", log)], [Tag("1", hook_log)]
        emitter = EventEmitter(handlers, hooks=hooks)
        handlers.append(Recorder("b", log))
        hooks.append(Tag("2", hook_log))
        emit(emitter, Event(value="v"))
        assert [(name, event.value) for name, event in log] == [("a", "v+1+2"), ("b", "v+1+2")]

    def test_handler_appended_during_delivery_is_reached(self):
        log = []
        emitter = EventEmitter([Recorder("a", log)])

        class Adder(Recorder):
            async def emit(self, event):
                await super().emit(event)
                emitter.handlers.append(Recorder("late", log))

        emitter.handlers.insert(0, Adder("adder", log))
        emit(emitter, Event())
        assert [name for name, _ in log] == ["adder", "a", "late"]


class TestCloseAndStream:
    def test_close_in_order_and_repeatable(self):
        log = []
        emitter = EventEmitter([Recorder("a", log), Recorder("b", log)])
        asyncio.run(emitter.close())
        asyncio.run(emitter.close())
        assert log == [("a", "closed"), ("b", "closed")] * 2

    @pytest.mark.parametrize("handlers, count", [([ConsoleEventHandler()], 0), ([StreamEventHandler(), StreamEventHandler()], 2)])
    def test_stream_needs_exactly_one(self, handlers, count):
        with pytest.raises(ValueError) as info:
            EventEmitter(handlers).stream()
        assert str(info.value) == (f"The event emitter must have exactly one stream handler. Found {count} "
                                   "instances.")

    def test_stream_of_subclass_handler(self):
        class Mine(StreamEventHandler):
            pass

        handler = Mine()
        assert type(EventEmitter([Recorder(), handler]).stream()) is type(handler.stream())

    def test_producer_and_consumer(self):
        async def run():
            emitter = EventEmitter.with_stream_handler(hooks=[JSONStringifyEventHook()])
            received = []

            async def consume():
                async for text in emitter.stream():
                    received.append(json.loads(text)["value"])

            consumer = asyncio.create_task(consume())
            await emitter.emit(Event(value={"a": 1}))
            await emitter.emit(Event(value="dropped", level=EventLevel.DEBUG))
            await emitter.emit(Event(value="b"))
            await emitter.close()
            await emitter.emit(Event(value="after close"))
            await asyncio.wait_for(consumer, 5)
            rest = emitter.stream()
            return received, await anext(rest)

        received, after = asyncio.run(run())
        assert received == ['{"a": 1}', "b"] and json.loads(after)["value"] == "after close"


class TestPackages:
    def test_surfaces(self, run_python):
        result = run_python(
            "import sys\n"
            "import vexa_core.event.event_emitter as m\n"
            "import vexa_core.event as e, vexa_core.event.handler as h\n"
            "print(e.__all__, h.__all__)\n"
            "print(all(n in sys.modules for n in ['vexa_core.schema', 'vexa_core.utils', "
            "'vexa_core.event.hook.json_stringify_event_hook', 'vexa_core.event.messenger']))\n"
            "print([n for n in ('BaseEventHandler', 'DEFAULT_COLOR_MAP', 'DEFAULT_COLOR') if hasattr(h, n)])\n"
            "print(e.EventEmitter is m.EventEmitter, hasattr(m, '__all__'))\n")
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert lines[0] == "['EventEmitter', 'Messenger'] ['ConsoleEventHandler', 'PrintEventHandler', 'StreamEventHandler']"
        assert lines[1:] == ["True", "[]", "True False"]

    def test_stream_handler_class_looked_up_at_call_time(self, monkeypatch):
        monkeypatch.setattr(module, "StreamEventHandler", Recorder)
        handler = Recorder()
        with pytest.raises(AttributeError, match="stream"):
            EventEmitter([handler]).stream()
