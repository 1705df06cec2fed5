from collections.abc import AsyncGenerator, Iterator, Sequence
from typing import Protocol, Self, type_check_only

from vexa_core.constants import EventLevel
from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.event.hook.event_hook import BaseEventHook
from vexa_core.schema.event import Event

# Handler names to skip, taken as a set of the names they hold: a collection or an iterator of them. A bare text
# is refused, as its characters would be taken as the names: its `__contains__` takes only texts, where a
# collection's takes any object.
@type_check_only
class _HandlerNames(Protocol):
    def __iter__(self) -> Iterator[str]: ...
    def __contains__(self, key: object, /) -> bool: ...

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
    async def emit(self, event: Event, disabled_handlers: _HandlerNames | Iterator[str] | None = None) -> None: ...
    async def close(self) -> None: ...
    # The JSON texts of the single stream handler's events; raises ValueError unless there is exactly one.
    def stream(self) -> AsyncGenerator[str, None]: ...
