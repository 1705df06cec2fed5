from vexa_core.event.event_emitter import EventEmitter as EventEmitter
from vexa_core.event.messenger import Messenger as Messenger

__all__ = ["EventEmitter", "Messenger"]
