import asyncio
import datetime
import io
import json
import re
import uuid

import pytest
from conftest import FailingOnce
from rich.console import Console

from vexa_core.constants import EventValueType
from vexa_core.event.handler import ConsoleEventHandler
from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.schema import Event

STAMP = datetime.datetime(2024, 5, 1, 9, 30, 0, 250000)


def emit(handler, event):
    assert asyncio.run(handler.emit(event)) is None


class TestConstruction:
    def test_defaults(self):
        handler = ConsoleEventHandler()
        assert isinstance(handler, BaseEventHandler)
        assert handler.name == "ConsoleEventHandler"
        assert handler.console._highlight is False

    def test_each_handler_has_its_console(self):
        assert ConsoleEventHandler().console is not ConsoleEventHandler().console

    def test_positional_arguments(self):
        handler = ConsoleEventHandler("c", {"code": "red"})
        assert (handler.name, handler.color_map) == ("c", {"code": "red"})


class TestOutput:
    @pytest.mark.parametrize("event_type, color", [
        ("activity", "bright_blue"), ("activity_end", "bright_blue"), ("response", "white"), ("code", "bright_red"),
    ])
    def test_json_in_type_colour(self, capture, ansi, event_type, color):
        handler = ConsoleEventHandler()
        out = capture(handler, ansi=True)
        event = Event(value="hi", type=event_type, timestamp=STAMP)
        emit(handler, event)
        assert out.getvalue() == ansi(event.model_dump_json(), color) + "\n"

    def test_own_map_without_the_type_prints_white(self, capture, ansi):
        handler = ConsoleEventHandler(color_map={"code": "red"})
        out = capture(handler, ansi=True)
        event = Event(value="x", type="activity", timestamp=STAMP)
        emit(handler, event)
        assert out.getvalue() == ansi(event.model_dump_json(), "white") + "\n"

    def test_bytes_value_prints_marker(self, capture):
        handler = ConsoleEventHandler()
        out = capture(handler)
        event = Event(value=b"\x00secret", type="thinking", value_type=EventValueType.IMAGE)
        emit(handler, event)
        printed = json.loads(out.getvalue())
        assert printed["value"] == "bytes:<thinking_image>\n" and printed["value_type"] == "image"
        assert out.getvalue().count("\n") == 1
        assert event.value == b"\x00secret"

    def test_long_event_is_one_line(self, capture):
        handler = ConsoleEventHandler()
        out = capture(handler, width=40)
        events = [Event(value="word " * 60, metadata={"k": "v" * 100}), Event(value="short")]
        for event in events:
            emit(handler, event)
        lines = out.getvalue().splitlines()
        assert [json.loads(line)["value"] for line in lines] == [e.value for e in events]

    @pytest.mark.parametrize("text", ["[/]", "[/INST]", "[bold]x[/bold]", "[link=http://x]y[/link]", ":smile: \\[x]"])
    def test_markup_prints_as_written(self, capture, ansi, text):
        handler = ConsoleEventHandler()
        out = capture(handler, ansi=True)
        event = Event(value=text, metadata={"note": text}, timestamp=STAMP)
        emit(handler, event)
        assert out.getvalue() == ansi(event.model_dump_json(), "white") + "\n"

    def test_usable_after_close(self, capture):
        handler = ConsoleEventHandler()
        out = capture(handler)
        assert asyncio.run(handler.close()) is None
        emit(handler, Event(value="after"))
        assert json.loads(out.getvalue())["value"] == "after"

    def test_nothing_printed_until_awaited(self, capture):
        handler = ConsoleEventHandler()
        out = capture(handler)
        handler.emit(Event(value="x")).close()
        assert out.getvalue() == ""


class TestTerminalControls:
    @pytest.mark.parametrize("text", [
        "clear \x1b[2J\x1b[H screen",
        "clipboard \x1b]52;c;c2VjcmV0\x07 set",
        "link \x1b]8;;http://evil.example\x1b\\click\x1b]8;;\x1b\\ made",
        "c1 \x9b2K\x9b1G erase \x9d0;title\x9c end \x85 del \x7f",
        "reordered \u202e\u2066 txt.exe",
        "lines\nand\ttabs\r",
    ])
    def test_json_escapes_every_control(self, capture, text):
        handler = ConsoleEventHandler()
        out = capture(handler, ansi=True)
        event = Event(value=text, metadata={"note": text, text: [text]}, timestamp=STAMP)
        emit(handler, event)
        line = re.sub(r"\x1b\[[0-9;]*m", "", out.getvalue())  # rich's own colour
        assert not re.search(r"[\x00-\x1f\x7f-\x9f\u202e\u2066]", line.removesuffix("\n")), line
        # The JSON escapes read back as the same value.
        assert json.loads(line) == json.loads(event.model_dump_json())
        if "\x9b" in text:
            assert "\\u009b2K" in line

    def test_failed_write_costs_the_event(self, log_records):
        handler = ConsoleEventHandler(name=f"console.{uuid.uuid4().hex}")
        handler.console = Console(file=FailingOnce(OSError(28, "No space left on device")), width=80)
        records = log_records(handler.name)
        for value in ("first", "second"):
            emit(handler, Event(value=value))
        assert [json.loads(line)["value"] for line in handler.console.file.getvalue().splitlines()] == ["second"]
        assert [(r.levelname, r.getMessage()) for r in records] == [
            ("WARNING", "Could not print the event: OSError(28, 'No space left on device')")]

    @pytest.mark.parametrize("encoding", ["ascii", "cp1252", "latin-1"])
    def test_a_stream_of_another_encoding_reads_back_the_same_value(self, encoding):
        # A redirected stdout on Windows is cp1252: what it cannot hold goes as a JSON escape, not "?".
        raw = io.BytesIO()
        handler = ConsoleEventHandler()
        handler.console = Console(file=io.TextIOWrapper(raw, encoding=encoding, write_through=True), width=80)
        event = Event(value="café 日本 🎉 ok", metadata={"é": ["ü", "\u202e"]}, timestamp=STAMP)
        emit(handler, event)
        line = raw.getvalue().decode(encoding)
        assert json.loads(line) == json.loads(event.model_dump_json())
