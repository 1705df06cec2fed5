from enum import IntEnum, StrEnum
from typing import Final

class EventLevel(IntEnum):
    TRACE = 0
    DEBUG = 1
    INFO = 2
    WARN = 3
    ERROR = 4
    FATAL = 5

class EventType(StrEnum):
    ACTIVITY = "activity"
    CODE = "code"
    REFERENCE = "reference"
    RESPONSE = "response"
    STATUS = "status"
    THINKING = "thinking"

class EventTypeSuffix(StrEnum):
    START = "_start"
    END = "_end"

class EventValueType(StrEnum):
    AUDIO = "audio"
    BYTES = "bytes"
    IMAGE = "image"
    JSON = "json"
    TEXT = "text"
    VIDEO = "video"

class DefaultChunkMetadata:
    CHUNK_ID: Final = "chunk_id"
    PREV_CHUNK_ID: Final = "previous_chunk"
    NEXT_CHUNK_ID: Final = "next_chunk"

class LogMode(StrEnum):
    TEXT = "text"
    SIMPLE = "simple"
    JSON = "json"
