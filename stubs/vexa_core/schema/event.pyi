from datetime import datetime
from typing import Any, Final, Self

from pydantic import BaseModel, Field
from vexa_core.constants import EventLevel, EventValueType

# Payload type, the value types it may declare, and the value type inferred when none is declared.
PAYLOAD_TYPE_MAP: Final[list[tuple[type[object], set[EventValueType], EventValueType]]]

class Event(BaseModel):
    id: str | None = None
    value: str | bytes | dict[str, Any] = ""
    value_type: EventValueType | None = None
    level: EventLevel = EventLevel.INFO
    type: str = "response"
    timestamp: datetime = Field(default_factory=datetime.now)
    metadata: dict[str, Any] = Field(default_factory=dict)
    def serialize_value(self, value: str | bytes | dict[str, Any]) -> str | dict[str, Any]: ...
    def serialize_level(self, level: EventLevel) -> str: ...
    def infer_or_validate_value_type(self) -> Self: ...
