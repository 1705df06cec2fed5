import asyncio
import collections.abc
import json
import math

import pytest

from vexa_core.event.handler import StreamEventHandler
from vexa_core.event.handler import stream_event_handler as module
from vexa_core.event.handler.event_handler import DEFAULT_COLOR_MAP
from vexa_core.schema import Event


def value_of(text):
    return json.loads(text)["value"]


async def drain(stream):
    return [text async for text in stream]


class TestConstruction:
    def test_defaults(self):
        handler = StreamEventHandler()
        assert handler.name == "StreamEventHandler" and handler.color_map is DEFAULT_COLOR_MAP
        assert handler.stream_delay == 0.0 and handler.queue.empty() and handler.queue.maxsize == 0

    def test_empty_name_and_subclass_name(self):
        class Mine(StreamEventHandler):
            pass

        assert StreamEventHandler(name="").name == "StreamEventHandler"
        assert Mine().name == "Mine"

    @pytest.mark.parametrize("delay", [0, 0.0, -0.0, 2, 0.5])
    def test_delay_accepted_unconverted(self, delay):
        handler = StreamEventHandler("s", delay)
        assert handler.stream_delay == delay and type(handler.stream_delay) is type(delay)

    @pytest.mark.parametrize("delay, error, text", [
        (-1, ValueError, "The stream delay must be a non-negative number."),
        (-0.5, ValueError, "The stream delay must be a non-negative number."),
        (math.nan, ValueError, "The stream delay must be a non-negative number."),
        (None, TypeError, "not supported"),
        ("1", TypeError, "not supported"),
    ])
    def test_delay_refused(self, delay, error, text):
        with pytest.raises(error, match=text):
            StreamEventHandler(stream_delay=delay)


class TestStream:
    def test_texts_in_order_then_end(self):
        async def run():
            handler = StreamEventHandler()
            a, b = Event(value="a"), Event(value=b"\x01\x02")
            await handler.emit(a)
            await handler.emit(b)
            await handler.close()
            return [a, b], await drain(handler.stream())

        events, texts = asyncio.run(run())
        assert texts == [event.model_dump_json() for event in events]
        assert '"value":"AQI="' in texts[1]

    def test_close_before_any_event(self):
        async def run():
            handler = StreamEventHandler()
            assert await handler.close() is None
            return await drain(handler.stream())

        assert asyncio.run(run()) == []

    def test_each_close_ends_one_stream(self):
        async def run():
            handler = StreamEventHandler()
            await handler.emit(Event(value="1"))
            await handler.close()
            await handler.emit(Event(value="2"))
            await handler.close()
            await handler.emit(Event(value="3"))
            first, second = await drain(handler.stream()), await drain(handler.stream())
            third = handler.stream()
            return first, second, await third.__anext__(), handler.queue.empty()

        first, second, third, empty = asyncio.run(run())
        assert [[value_of(t) for t in texts] for texts in (first, second)] == [["1"], ["2"]]
        assert value_of(third) == "3" and empty

    def test_snapshot_taken_at_emit(self):
        async def run():
            handler = StreamEventHandler()
            event = Event(value="before")
            await handler.emit(event)
            event.value = "after"
            await handler.close()
            return await drain(handler.stream())

        assert value_of(asyncio.run(run())[0]) == "before"

    def test_consumer_drains_while_producer_emits(self):
        async def run():
            handler = StreamEventHandler()
            seen = []

            async def consume():
                async for text in handler.stream():
                    seen.append(value_of(text))

            consumer = asyncio.create_task(consume())
            progress = []
            for value in "abc":
                await handler.emit(Event(value=value))
                progress.append(list(seen))
            await handler.close()
            await asyncio.wait_for(consumer, 5)
            return progress, seen

        progress, seen = asyncio.run(run())
        # A delay of zero still hands control to the waiting consumer after every event.
        assert progress == [["a"], ["a", "b"], ["a", "b", "c"]] and seen == ["a", "b", "c"]

    def test_cancelled_consumer_loses_nothing(self):
        async def run():
            handler = StreamEventHandler()
            stream = handler.stream()
            waiting = asyncio.create_task(stream.__anext__())
            await asyncio.sleep(0)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            await handler.emit(Event(value="kept"))
            await handler.close()
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()
            return await drain(handler.stream())

        assert [value_of(t) for t in asyncio.run(run())] == ["kept"]

    def test_delay_read_at_each_emit(self, monkeypatch):
        slept = []

        async def fake_sleep(delay):
            slept.append(delay)

        monkeypatch.setattr(module.asyncio, "sleep", fake_sleep)
        handler = StreamEventHandler(stream_delay=0.25)

        async def run():
            await handler.emit(Event())
            handler.stream_delay = 0
            await handler.emit(Event())

        asyncio.run(run())
        assert slept == [0.25, 0]

    def test_bounded_queue_waits_for_room(self):
        async def run():
            handler = StreamEventHandler()
            handler.queue = asyncio.Queue(maxsize=1)
            await handler.emit(Event(value="1"))
            second = asyncio.create_task(handler.emit(Event(value="2")))
            await asyncio.sleep(0.01)
            blocked = not second.done()
            first = await handler.queue.get()
            await second
            return blocked, [value_of(t) for t in (first, await handler.queue.get())]

        assert asyncio.run(run()) == (True, ["1", "2"])


class TestGeneratorProtocol:
    def test_is_an_async_generator(self):
        stream = StreamEventHandler().stream()
        assert isinstance(stream, collections.abc.AsyncGenerator)
        assert stream.__aiter__() is stream and stream.ag_running is False
        assert (stream.__name__, stream.__qualname__) == ("stream", "StreamEventHandler.stream")
        assert repr(stream).startswith("<async_generator object StreamEventHandler.stream at 0x")

    def test_send_and_close(self):
        async def run():
            handler = StreamEventHandler()
            stream = handler.stream()
            with pytest.raises(TypeError, match="just-started"):
                await stream.asend(1)
            await handler.emit(Event(value="x"))
            await handler.emit(Event(value="y"))
            assert value_of(await stream.asend(None)) == "x"
            assert value_of(await stream.asend(5)) == "y"
            assert await stream.aclose() is None
            with pytest.raises(StopAsyncIteration):
                await anext(stream)

        asyncio.run(run())

    def test_second_consumer_of_one_generator(self):
        async def run():
            stream = StreamEventHandler().stream()
            first = asyncio.create_task(anext(stream))
            await asyncio.sleep(0)
            assert stream.ag_running is True
            for step, operation in ((anext, "anext"), (lambda s: s.asend(None), "anext"),
                                    (lambda s: s.athrow(ValueError), "athrow"), (lambda s: s.aclose(), "aclose")):
                with pytest.raises(RuntimeError, match=rf"^{operation}\(\): asynchronous generator is already running"):
                    await step(stream)
            first.cancel()

        asyncio.run(run())

    def test_athrow_ends_the_generator(self):
        async def run():
            stream = StreamEventHandler().stream()
            with pytest.raises(ValueError, match="boom"):
                await stream.athrow(ValueError("boom"))
            with pytest.raises(StopAsyncIteration):
                await anext(stream)
            assert await stream.athrow(ValueError) is None

        asyncio.run(run())

    @pytest.mark.parametrize("stop", [StopAsyncIteration, StopIteration])
    def test_stop_thrown_into_started_generator(self, stop):
        async def run():
            handler = StreamEventHandler()
            stream = handler.stream()
            await handler.emit(Event(value="x"))
            await anext(stream)
            thrown = stop()
            with pytest.raises(RuntimeError, match=f"^async generator raised {stop.__name__}$") as raised:
                await stream.athrow(thrown)
            assert raised.value.__cause__ is thrown
            with pytest.raises(StopAsyncIteration):
                await anext(stream)

        asyncio.run(run())

    def test_athrow_legacy_signature_warns(self):
        async def run():
            stream = StreamEventHandler().stream()
            with pytest.warns(DeprecationWarning, match="signature of athrow") as warned:
                thrown = stream.athrow(ValueError, "v")
            assert warned[0].filename == __file__
            with pytest.raises(ValueError, match="v"):
                await thrown

        asyncio.run(run())

    @pytest.mark.parametrize("value", [None, "v", ("v",)])
    def test_athrow_class_making_no_exception(self, value):
        class Odd(Exception):
            def __new__(cls, *args):
                return 5

        async def run():
            with pytest.warns(DeprecationWarning), pytest.raises(
                    TypeError, match=r"calling <class '.*Odd'> should have returned an instance of BaseException, not int"):
                await StreamEventHandler().stream().athrow(Odd, value)

        asyncio.run(run())


class TestClassReleasedWhileFormatting:
    def test_athrow_class_making_no_exception(self, run_throw_of_class_making_no_exception):
        """The error names the type of what the call made as it was made, though the thrown class's repr,
        which the message runs first, assigns that object's __class__."""
        lines = run_throw_of_class_making_no_exception("from vexa_core.event.handler import StreamEventHandler",
                                                       "lambda cls: StreamEventHandler().stream().athrow(cls)")
        expected = "calling <Thrown> should have returned an instance of BaseException, not NotAnException"
        assert lines == [repr(expected)] * 2
