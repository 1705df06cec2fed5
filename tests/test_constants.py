import enum

import pytest

import vexa_core
from vexa_core import constants
from vexa_core.constants import DefaultChunkMetadata, EventLevel, EventType, EventTypeSuffix, EventValueType, LogMode


class TestEnumerations:
    @pytest.mark.parametrize(
        "cls, base, members, doc",
        [
            (EventLevel, enum.IntEnum, ["TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"], "Event levels for the event emitter."),
            (EventType, enum.StrEnum, ["ACTIVITY", "CODE", "REFERENCE", "RESPONSE", "STATUS", "THINKING"], "Event types for the event emitter."),
            (EventTypeSuffix, enum.StrEnum, ["START", "END"], "Suffixes for block-based event types."),
            (EventValueType, enum.StrEnum, ["AUDIO", "BYTES", "IMAGE", "JSON", "TEXT", "VIDEO"], "Value types for the event schema."),
            (LogMode, enum.StrEnum, ["TEXT", "SIMPLE", "JSON"], "Log modes supported by the logging system."),
        ],
    )
    def test_shape(self, cls, base, members, doc):
        assert issubclass(cls, base)
        assert [m.name for m in cls] == members
        assert cls.__module__ == "vexa_core.constants"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__ == doc

    def test_values(self):
        assert [int(m) for m in EventLevel] == [0, 1, 2, 3, 4, 5]
        assert [str(m) for m in EventValueType] == ["audio", "bytes", "image", "json", "text", "video"]
        assert EventTypeSuffix.START == "_start" and EventTypeSuffix.END == "_end"

    def test_lookup_and_comparison(self):
        assert EventLevel(2) is EventLevel.INFO
        assert EventLevel.INFO == 2 and EventLevel.INFO < EventLevel.WARN
        assert EventType.RESPONSE == "response" and str(EventType.RESPONSE) == "response"
        assert f"{EventType.RESPONSE}" == "response"
        assert {LogMode.JSON: 1}["json"] == 1 and {"json": 1}[LogMode.JSON] == 1
        assert LogMode("json") is LogMode.JSON

    @pytest.mark.parametrize("cls, value", [(EventLevel, 6), (EventLevel, -1), (LogMode, "JSON"), (EventType, "Code")])
    def test_unknown_value(self, cls, value):
        with pytest.raises(ValueError):
            cls(value)

    def test_pickle(self):
        import pickle

        assert pickle.loads(pickle.dumps(EventLevel.FATAL)) is EventLevel.FATAL


class TestDefaultChunkMetadata:
    def test_plain_class(self):
        assert DefaultChunkMetadata.__bases__ == (object,)
        assert DefaultChunkMetadata.CHUNK_ID == "chunk_id"
        assert DefaultChunkMetadata.PREV_CHUNK_ID == "previous_chunk"
        assert DefaultChunkMetadata.NEXT_CHUNK_ID == "next_chunk"
        assert DefaultChunkMetadata.__doc__ == "Constants for the default chunk metadata keys."
        with pytest.raises(TypeError):
            iter(DefaultChunkMetadata)


def test_module_surface():
    assert constants.__doc__ == "Constants used throughout the package."
    public = [n for n in vars(constants) if not n.startswith("_")]
    assert public == ["IntEnum", "StrEnum", "EventLevel", "EventType", "EventTypeSuffix", "EventValueType",
                      "DefaultChunkMetadata", "LogMode"]
    assert not hasattr(constants, "__all__")
    assert vexa_core.__doc__ == "Provides fundamental components and utilities."
