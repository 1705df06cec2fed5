from rich.console import Console

from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.schema.event import Event

class PrintEventHandler(BaseEventHandler):
    padding_char: str
    console: Console
    def __init__(self, name: str | None = None, color_map: dict[str, str] | None = None, padding_char: str = "=") -> None: ...
    async def emit(self, event: Event) -> None: ...
