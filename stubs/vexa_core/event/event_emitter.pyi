from collections.abc import AsyncGenerator, Iterable, Sequence
from typing import Self

from vexa_core.constants import EventLevel
from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.event.hook.event_hook import BaseEventHook
from vexa_core.schema.event import Event

class EventEmitter:
    # Both are the caller's own objects (hooks a new list when none were given), and later changes to them
    # reach the next emit. They are typed as the lists the documented use passes, so adding a handler or
    # a hook to a running emitter checks; a caller who passed a tuple keeps a tuple.
    handlers: list[BaseEventHandler]
    severity: EventLevel
    hooks: list[BaseEventHook]
    def __init__(
        self,
        handlers: Sequence[BaseEventHandler],
        event_level: EventLevel = ...,
        hooks: Sequence[BaseEventHook] | None = None,
    ) -> None: ...
    @classmethod
    def with_console_handler(
        cls,
        event_level: EventLevel = ...,
        hooks: Sequence[BaseEventHook] | None = None,
        *,
        name: str | None = None,
        color_map: dict[str, str] | None = None,
    ) -> Self: ...
    @classmethod
    def with_print_handler(
        cls,
        event_level: EventLevel = ...,
        hooks: Sequence[BaseEventHook] | None = None,
        *,
        name: str | None = None,
        color_map: dict[str, str] | None = None,
        padding_char: str = "=",
    ) -> Self: ...
    @classmethod
    def with_stream_handler(
        cls,
        event_level: EventLevel = ...,
        hooks: Sequence[BaseEventHook] | None = None,
        *,
        name: str | None = None,
        stream_delay: float = 0.0,
    ) -> Self: ...
    async def emit(self, event: Event, disabled_handlers: Iterable[str] | None = None) -> None: ...
    async def close(self) -> None: ...
    # The JSON texts of the single stream handler's events; raises ValueError unless there is exactly one.
    def stream(self) -> AsyncGenerator[str, None]: ...
