from abc import ABC, abstractmethod
from logging import Logger
from typing import Final

from vexa_core.schema.event import Event

# Keyed by the EventType members, which look up equal to their plain strings.
DEFAULT_COLOR_MAP: Final[dict[str, str]]
DEFAULT_COLOR: Final = "white"

class BaseEventHandler(ABC):
    name: str
    color_map: dict[str, str]
    _logger: Logger
    def __init__(self, name: str | None = None, color_map: dict[str, str] | None = None) -> None: ...
    @abstractmethod
    async def emit(self, event: Event) -> None: ...
    async def close(self) -> None: ...
    # Helpers for subclasses that print: the colour of an event type, and a copy of the event
    # whose bytes value is replaced by a short marker text.
    def _get_rich_color(self, value: str) -> str: ...
    def _get_repr_event(self, event: Event) -> Event: ...
