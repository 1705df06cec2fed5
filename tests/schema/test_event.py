import base64
import datetime
import json
import pickle

import pydantic
import pytest

from vexa_core.constants import EventLevel, EventValueType
from vexa_core.schema import event as event_module
from vexa_core.schema.event import PAYLOAD_TYPE_MAP, Event


class TestDefaults:
    def test_no_arguments(self):
        before = datetime.datetime.now()
        event = Event()
        after = datetime.datetime.now()
        assert event.id is None
        assert event.value == ""
        assert event.value_type is EventValueType.TEXT
        assert event.level is EventLevel.INFO
        assert event.type == "response" and type(event.type) is str
        assert event.timestamp.tzinfo is None and before <= event.timestamp <= after
        assert event.metadata == {}

    def test_metadata_not_shared(self):
        first, second = Event(), Event()
        first.metadata["k"] = 1
        assert second.metadata == {}

    def test_unknown_keywords_ignored(self):
        assert not hasattr(Event(unknown=1), "unknown")

    def test_field_order(self):
        assert list(Event.model_fields) == ["id", "value", "value_type", "level", "type", "timestamp", "metadata"]


class TestValueType:
    @pytest.mark.parametrize(
        "value, value_type, expected",
        [
            (b"hi", None, EventValueType.BYTES),
            (b"hi", EventValueType.AUDIO, EventValueType.AUDIO),
            (b"hi", EventValueType.IMAGE, EventValueType.IMAGE),
            (b"hi", "video", EventValueType.VIDEO),
            (b"hi", "bytes", EventValueType.BYTES),
            ({"a": 1}, None, EventValueType.JSON),
            ({"a": 1}, "json", EventValueType.JSON),
            ("text", None, EventValueType.TEXT),
            ("", "text", EventValueType.TEXT),
        ],
    )
    def test_inferred_or_kept(self, value, value_type, expected):
        assert Event(value=value, value_type=value_type).value_type is expected

    @pytest.mark.parametrize(
        "value, value_type, message",
        [
            (b"hi", "text", "value=b'hi' is incompatible with value_type='text'"),
            ({"a": 1}, EventValueType.TEXT, "value={'a': 1} is incompatible with value_type='text'"),
            ('{"a": 1}', "json", "value='{\"a\": 1}' is incompatible with value_type='json'"),
            ("hi", "audio", "value='hi' is incompatible with value_type='audio'"),
            ("x" * 200, "bytes", f"value='{'x' * 200}' is incompatible with value_type='bytes'"),
        ],
    )
    def test_incompatible(self, value, value_type, message):
        with pytest.raises(pydantic.ValidationError) as info:
            Event(value=value, value_type=value_type)
        (error,) = info.value.errors()
        assert error["type"] == "value_error"
        assert str(error["ctx"]["error"]) == message
        assert isinstance(error["ctx"]["error"], ValueError)

    @pytest.mark.parametrize("fields", [{"value": 1}, {"value_type": "binary"}, {"level": 9}, {"level": "INFO"}])
    def test_wrong_field_kind(self, fields):
        with pytest.raises(pydantic.ValidationError) as info:
            Event(**fields)
        assert all(e["type"] != "value_error" for e in info.value.errors())

    def test_contract_table(self):
        assert [row[0] for row in PAYLOAD_TYPE_MAP] == [bytes, dict, str]
        assert PAYLOAD_TYPE_MAP[0][1] == {
            EventValueType.BYTES, EventValueType.AUDIO, EventValueType.IMAGE, EventValueType.VIDEO,
        }
        assert [row[2] for row in PAYLOAD_TYPE_MAP] == [EventValueType.BYTES, EventValueType.JSON, EventValueType.TEXT]

    def test_contract_of_subclass(self):
        class Text(str):
            pass

        assert Event()._get_value_type_contract(Text("x")) == ({EventValueType.TEXT}, EventValueType.TEXT)

    @pytest.mark.parametrize("value, name", [(1, "int"), (None, "NoneType"), ([1], "list")])
    def test_contract_unsupported(self, value, name):
        with pytest.raises(TypeError) as info:
            Event()._get_value_type_contract(value)
        assert str(info.value) == f"Unsupported value type: {name!r}"

    def test_contract_table_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(event_module, "PAYLOAD_TYPE_MAP", [(str, {EventValueType.JSON}, EventValueType.JSON)])
        assert Event(value="x").value_type is EventValueType.JSON

    def test_assignment_not_validated(self):
        event = Event(value="text")
        event.value = b"hi"
        assert event.value_type is EventValueType.TEXT
        assert json.loads(event.model_dump_json())["value"] == "aGk="


class TestJson:
    def test_bytes_payload(self):
        event = Event(value=b"hi", timestamp=datetime.datetime(2024, 1, 2, 3, 4, 5))
        assert event.model_dump_json() == (
            '{"id":null,"value":"aGk=","value_type":"bytes","level":"INFO","type":"response",'
            '"timestamp":"2024-01-02T03:04:05","metadata":{}}'
        )

    @pytest.mark.parametrize("level", list(EventLevel))
    def test_level_by_name(self, level):
        assert json.loads(Event(level=level).model_dump_json())["level"] == level.name

    def test_key_order_whatever_is_given(self):
        event = Event(metadata={"k": [1]}, type="code_start", level=EventLevel.WARN, id="e1", value={"a": "é"})
        dumped = event.model_dump_json()
        assert list(json.loads(dumped)) == ["id", "value", "value_type", "level", "type", "timestamp", "metadata"]
        assert '"value":{"a":"é"}' in dumped
        assert '"type":"code_start"' in dumped

    def test_base64_standard_alphabet(self):
        payload = bytes(range(256))
        assert json.loads(Event(value=payload).model_dump_json())["value"] == base64.b64encode(payload).decode()

    def test_timestamps(self):
        naive = Event(timestamp=datetime.datetime(2024, 1, 2, 3, 4, 5, 120))
        plus_two = datetime.timezone(datetime.timedelta(hours=2))
        aware = Event(timestamp=datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=plus_two))
        assert json.loads(naive.model_dump_json())["timestamp"] == "2024-01-02T03:04:05.000120"
        assert json.loads(aware.model_dump_json())["timestamp"] == "2024-01-02T03:04:05+02:00"

    def test_model_dump(self):
        dumped = Event(value=b"hi").model_dump()
        assert dumped["value"] == "aGk=" and dumped["level"] == "INFO"
        assert dumped["value_type"] is EventValueType.BYTES
        assert isinstance(dumped["timestamp"], datetime.datetime)

    def test_dump_is_output_only(self):
        with pytest.raises(pydantic.ValidationError) as info:
            Event.model_validate_json(Event(value=b"hi").model_dump_json())
        assert [e["loc"] for e in info.value.errors()] == [("level",)]

    def test_text_payload_kept_when_type_says_bytes(self):
        event = Event(value=b"hi")
        copy = event.model_copy(deep=True)
        copy.value = "[2 bytes]"
        assert json.loads(copy.model_dump_json())["value"] == "[2 bytes]"
        assert event.value == b"hi"


class TestModel:
    def test_json_schema(self):
        schema = Event.model_json_schema()
        assert list(schema["properties"]) == list(Event.model_fields)
        assert schema["properties"]["type"]["default"] == "response"
        assert schema["properties"]["level"]["default"] == EventLevel.INFO
        assert Event.model_json_schema(mode="serialization")["properties"]["level"]["type"] == "string"

    def test_pickle_and_copy(self):
        event = Event(value={"a": [1]}, id="x")
        assert pickle.loads(pickle.dumps(event)) == event
        copy = event.model_copy(deep=True)
        copy.value["a"].append(2)
        assert event.value == {"a": [1]}

    def test_identity(self):
        assert Event.__module__ == "vexa_core.schema.event" and Event.__qualname__ == "Event"
        assert Event.infer_or_validate_value_type.__qualname__ == "Event.infer_or_validate_value_type"
        assert Event.__doc__

    def test_subclass_extends_contract(self):
        class Numbered(Event):
            value: int | str | bytes | dict = ""

            def _get_value_type_contract(self, value):
                if isinstance(value, int):
                    return {EventValueType.TEXT}, EventValueType.TEXT
                return super()._get_value_type_contract(value)

        assert Numbered(value=3).value_type is EventValueType.TEXT
        assert Numbered(value=b"x").value_type is EventValueType.BYTES

    def test_subclass_widening_value(self):
        class Wide(Event):
            value: int | str = ""

        # A type error is not a validation failure for pydantic: it reaches the caller as it is.
        with pytest.raises(TypeError, match="Unsupported value type: 'int'"):
            Wide(value=1)
