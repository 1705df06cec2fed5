import asyncio
from collections.abc import AsyncGenerator

from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.schema.event import Event

class StreamEventHandler(BaseEventHandler):
    # JSON texts of the emitted events; each close() adds one end mark, the StopIteration class itself.
    queue: asyncio.Queue[str | type[StopIteration]]
    stream_delay: float
    def __init__(self, name: str | None = None, stream_delay: float = 0.0) -> None: ...
    async def emit(self, event: Event) -> None: ...
    def stream(self) -> AsyncGenerator[str, None]: ...
    async def close(self) -> None: ...
