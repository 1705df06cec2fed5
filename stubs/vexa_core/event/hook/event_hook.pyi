from abc import ABC, abstractmethod

from vexa_core.schema.event import Event

class BaseEventHook(ABC):
    # Returns the event the emitter carries on with: the same object, changed or not, or another one.
    @abstractmethod
    async def __call__(self, event: Event) -> Event: ...
