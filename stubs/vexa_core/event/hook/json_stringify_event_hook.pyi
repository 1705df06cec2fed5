from vexa_core.event.hook.event_hook import BaseEventHook
from vexa_core.schema.event import Event

class JSONStringifyEventHook(BaseEventHook):
    async def __call__(self, event: Event) -> Event: ...
