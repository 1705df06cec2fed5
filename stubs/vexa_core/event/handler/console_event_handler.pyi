from rich.console import Console

from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.schema.event import Event

class ConsoleEventHandler(BaseEventHandler):
    console: Console
    def __init__(self, name: str | None = None, color_map: dict[str, str] | None = None) -> None: ...
    async def emit(self, event: Event) -> None: ...
