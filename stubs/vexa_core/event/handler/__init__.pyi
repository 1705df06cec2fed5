from vexa_core.event.handler.console_event_handler import ConsoleEventHandler as ConsoleEventHandler
from vexa_core.event.handler.print_event_handler import PrintEventHandler as PrintEventHandler
from vexa_core.event.handler.stream_event_handler import StreamEventHandler as StreamEventHandler

__all__ = ["ConsoleEventHandler", "PrintEventHandler", "StreamEventHandler"]
