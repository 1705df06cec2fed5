import asyncio
import datetime
import re
import uuid

import pytest
from conftest import FailingOnce
from rich.console import Console
from rich.panel import Panel
from rich.style import Style

from vexa_core.constants import EventLevel, EventType, EventValueType
from vexa_core.event.handler import PrintEventHandler
from vexa_core.schema import Event

STAMP = datetime.datetime(2024, 5, 1, 9, 30, 0, 250000)
PANEL = {  # the separator panel as rich draws a fitted panel with padding (0, 5)
    title: "╭" + "─" * (len(title) + 10) + "╮\n│" + " " * 5 + title + " " * 5 + "│\n╰" + "─" * (len(title) + 10) + "╯\n"
    for title in ["ACTIVITY", "THINKING START", "THINKING END", "STATUS START", "START", "[BOLD]X START"]
}


def emit(handler, *events):
    async def run():
        for event in events:
            assert await handler.emit(event) is None
    asyncio.run(run())


class TestConstruction:
    def test_defaults(self):
        handler = PrintEventHandler()
        assert (handler.name, handler.padding_char) == ("PrintEventHandler", "=")
        assert handler.console._highlight is False

    def test_positional_arguments(self):
        handler = PrintEventHandler("p", {"code": "red"}, "*")
        assert (handler.name, handler.color_map, handler.padding_char) == ("p", {"code": "red"}, "*")

    def test_padding_char_changes_nothing(self, capture):
        outputs = []
        for padding in ("=", "*"):
            handler = PrintEventHandler(padding_char=padding)
            out = capture(handler)
            emit(handler, Event(value="a", type="thinking_start"), Event(value="b"),
                 Event(value={"k": 1}, type="activity"))
            outputs.append(out.getvalue())
        assert outputs[0] == outputs[1]


class TestStatus:
    @pytest.mark.parametrize("stamp, value, line", [
        (STAMP, "Retrieving documents", "[WARN][2024-05-01 09:30:00.250000] Retrieving documents"),
        (STAMP.replace(microsecond=0), "Retrieving documents", "[WARN][2024-05-01 09:30:00] Retrieving documents"),
        (STAMP.replace(microsecond=0), {"a": 1}, "[WARN][2024-05-01 09:30:00] {'a': 1}"),
        (STAMP.replace(microsecond=0), b"\x00", "[WARN][2024-05-01 09:30:00] bytes:<status_bytes>\n"),
    ])
    def test_line(self, capture, stamp, value, line):
        handler = PrintEventHandler()
        out = capture(handler, ansi=True)
        emit(handler, Event(value=value, type="status", level=EventLevel.WARN, timestamp=stamp))
        assert out.getvalue() == line + "\n"

    @pytest.mark.parametrize("level", list(EventLevel))
    def test_level_by_name(self, capture, level):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value="v", type=EventType.STATUS, level=level, timestamp=STAMP))
        assert out.getvalue().startswith(f"[{level.name}][")


class TestActivity:
    def test_block(self, capture, ansi):
        handler = PrintEventHandler()
        out = capture(handler, ansi=True)
        emit(handler, Event(value={"tool": "search", "query": "weather"}, type="activity"))
        title = ansi("│", "bold bright_blue")
        expected_lines = [ansi(">>> tool: search", "bright_blue"), ansi(">>> query: weather", "bright_blue")]
        text = out.getvalue()
        assert text.startswith("\n") and title in text
        assert text.endswith("\n".join(expected_lines) + "\n")

    def test_plain_text(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value={"tool": "search", "nested": {"a": [1, 2]}}, type="activity"))
        assert out.getvalue() == "\n" + PANEL["ACTIVITY"] + ">>> tool: search\n>>> nested: {'a': [1, 2]}\n"

    def test_empty_mapping(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value={}, type="activity"))
        assert out.getvalue() == "\n" + PANEL["ACTIVITY"]

    def test_text_value_fails_after_panel(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        with pytest.raises(AttributeError, match="items"):
            emit(handler, Event(value="not a mapping", type="activity"))
        assert out.getvalue() == "\n" + PANEL["ACTIVITY"]

    @pytest.mark.parametrize("entry", [("b", 2, 3), ("b",), 5, iter(int, 1)])
    def test_entry_that_is_not_a_pair(self, capture, entry):
        class Odd(dict):
            def items(self):
                return [("a", 1), entry]

        handler = PrintEventHandler()
        out = capture(handler)
        with pytest.raises((ValueError, TypeError)) as info:
            handler._print_activity(Odd())
        with pytest.raises(type(info.value)) as expected:
            key, value = entry
        assert str(info.value) == str(expected.value)
        assert out.getvalue().endswith(">>> a: 1\n")

    def test_map_without_activity_is_white(self, capture, ansi):
        handler = PrintEventHandler(color_map={"code": "red"})
        out = capture(handler, ansi=True)
        emit(handler, Event(value={"k": "v"}, type="activity"))
        assert out.getvalue().endswith(ansi(">>> k: v", "white") + "\n")


class TestBlocks:
    @pytest.mark.parametrize("event_type, title, color", [
        ("thinking_start", "THINKING START", "bright_yellow"), ("thinking_end", "THINKING END", "bright_yellow"),
        ("status_start", "STATUS START", "grey78"), ("_start", "START", "white"),
    ])
    def test_panel(self, capture, event_type, title, color):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value="ignored", type=event_type))
        assert out.getvalue() == "\n" + PANEL[title]
        panel = handler._create_separator_panel(event_type, handler._get_rich_color(event_type))
        assert isinstance(panel, Panel) and panel.padding == (0, 5)
        assert panel.style == panel.border_style == Style(color=color, bold=True)

    def test_inline_values_run_on(self, capture, ansi):
        handler = PrintEventHandler()
        out = capture(handler, ansi=True)
        emit(handler, Event(value="Hel"), Event(value="lo"), Event(value="!"), Event(value=""),
             Event(value="x", type="code"))
        assert out.getvalue() == ansi("Hel", "white") + ansi("lo", "white") + ansi("!", "white") + ansi("x", "bright_red")

    def test_panel_closes_open_line_and_status_continues_it(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value="Hello"), Event(type="thinking_start"), Event(value="more"),
             Event(value="s", type="status", timestamp=STAMP))
        assert out.getvalue() == ("Hello\n" + PANEL["THINKING START"] +
                                  "more[INFO][2024-05-01 09:30:00.250000] s\n")

    def test_inline_bytes_ends_the_line(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        event = Event(value=b"\x00", type="reference", value_type=EventValueType.AUDIO)
        emit(handler, event, Event(value="next"))
        assert out.getvalue() == "bytes:<reference_audio>\nnext"
        assert event.value == b"\x00"

    def test_inline_mapping_is_handed_over(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value={"a": "[bold]x"}))
        assert out.getvalue().rstrip("\n") == "{'a': '[bold]x'}"


class TestLiteralText:
    @pytest.mark.parametrize("text", ["[/]", "[/INST]", "[bold]x[/bold]", "[link=http://x]y[/link]", ":smile:"])
    def test_values_print_as_written(self, capture, text):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value=text, type="status", timestamp=STAMP), Event(value=text),
             Event(value={text: text}, type="activity"))
        assert out.getvalue() == (f"[INFO][2024-05-01 09:30:00.250000] {text}\n{text}\n" + PANEL["ACTIVITY"] +
                                  f">>> {text}: {text}\n")

    def test_event_type_in_panel_title(self, capture):
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(type="[bold]x_start"))
        assert out.getvalue() == "\n" + PANEL["[BOLD]X START"]


# Terminal controls that a model's answer or a tool's result may carry: each would act on the terminal
# if it were written raw.
CONTROLS = [
    "clear \x1b[2J\x1b[H screen",
    "clipboard \x1b]52;c;c2VjcmV0\x07 set",
    "link \x1b]8;;http://evil.example\x1b\\click\x1b]8;;\x1b\\ made",
    "c1 \x9b2K\x9b1G erase \x9d0;title\x9c end",
    "bell \x07 back\x08 cr\r form\x0c nul\x00 end",
]


class TestTerminalControls:
    @pytest.mark.parametrize("text", CONTROLS)
    def test_no_control_reaches_the_terminal(self, capture, text):
        handler = PrintEventHandler()
        out = capture(handler, ansi=True, width=200)
        emit(handler, Event(value=text + "\nnext\tcell", type="status", timestamp=STAMP), Event(value=text + "\n"),
             Event(value={"k": text, "nested": {"x": text}}, type="activity"), Event(value={"v": text}),
             Event(value="x", type=text + "_start"))
        written = re.sub(r"\x1b\[[0-9;]*m", "", out.getvalue())  # rich's own colours
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x80-\x9f]", written), written
        # Escaped as log lines escape them (backslashes stay), whole; a value keeps its lines and tabs.
        escaped = re.sub(r"[\x00-\x08\x0b-\x1f\x80-\x9f]", lambda m: repr(m.group())[1:-1], text)
        assert f"] {escaped}\nnext    cell\n{escaped}\n" in written
        assert f">>> k: {escaped}\n" in written and "\\n" not in written

    def test_a_value_of_windows_line_ends_keeps_its_lines(self, capture):
        # A tool's result read from a file or an HTTP body often ends its lines with CR LF: the line ends
        # print as line ends, as they did before controls were escaped; a CR elsewhere stays escaped.
        handler = PrintEventHandler()
        out = capture(handler)
        emit(handler, Event(value="first\r\nsecond\r\nover\rwritten\r\n"),
             Event(value="a\r\nb", type="status", timestamp=STAMP))
        assert out.getvalue() == "first\nsecond\nover\\rwritten\n[INFO][2024-05-01 09:30:00.250000] a\nb\n"

    def test_failed_write_costs_the_event(self, log_records):
        handler = PrintEventHandler(name=f"print.{uuid.uuid4().hex}")
        handler.console = Console(file=FailingOnce(BrokenPipeError(32, "Broken pipe")), width=80)
        records = log_records(handler.name)
        emit(handler, Event(value="first", type="status", timestamp=STAMP), Event(value="second"),
             Event(value="third"))
        assert handler.console.file.getvalue() == "secondthird"
        assert [(r.levelname, r.getMessage()) for r in records] == [
            ("WARNING", "Could not print the event: BrokenPipeError(32, 'Broken pipe')")]
        assert handler.console.quiet is False
