"""EventEmitter.emit of a text event through a stream handler into a draining consumer, against the same
steps written in plain Python (level check, hooks loop, Event construction and JSON text, queue put,
the pause that lets the consumer take it) with the same pydantic Event."""

import asyncio

from harness import _interleaved

from vexa_core.constants import EventLevel
from vexa_core.event import EventEmitter
from vexa_core.schema import Event

NUMBER = 5000


class PlainStreamHandler:
    def __init__(self, name=None, stream_delay=0.0):
        self.queue = asyncio.Queue()
        self.stream_delay = stream_delay
        self.name = name or type(self).__name__

    async def emit(self, event):
        await self.queue.put(event.model_dump_json())
        await asyncio.sleep(self.stream_delay)

    async def stream(self):
        while True:
            item = await self.queue.get()
            if item is StopIteration:
                break
            yield item

    async def close(self):
        self.queue.put_nowait(StopIteration)


class PlainEmitter:
    def __init__(self, handlers, event_level=EventLevel.INFO, hooks=None):
        self.handlers = handlers
        self.severity = event_level
        self.hooks = hooks or []

    async def emit(self, event, disabled_handlers=None):
        if event.level < self.severity:
            return
        for hook in self.hooks:
            event = await hook(event)
        disabled = set(disabled_handlers) if disabled_handlers else set()
        for handler in self.handlers:
            if handler.name in disabled:
                continue
            await handler.emit(event)

    async def close(self):
        for handler in self.handlers:
            await handler.close()

    def stream(self):
        return self.handlers[0].stream()


def pipeline(make_emitter):
    async def body():
        emitter = make_emitter()
        received = 0

        async def consume():
            nonlocal received
            async for _ in emitter.stream():
                received += 1

        consumer = asyncio.create_task(consume())
        for _ in range(NUMBER):
            await emitter.emit(Event(value="hello"))
        await emitter.close()
        await consumer
        assert received == NUMBER

    return lambda: asyncio.run(body())


def run():
    return [_interleaved("emit through a stream handler into a draining consumer",
                         pipeline(lambda: EventEmitter.with_stream_handler(stream_delay=0)),
                         pipeline(lambda: PlainEmitter([PlainStreamHandler(stream_delay=0)])),
                         NUMBER, 5, 0.5)]
