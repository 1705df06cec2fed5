import asyncio
import io
import json
import os
import subprocess
import sys
import textwrap
import uuid

import pytest
from conftest import WRITE_FAILURES, BreakingStream, PipeLikeStream, reported_across_a_mend, writes_across_a_mend
from rich.console import Console

from vexa_core.constants import EventType, EventValueType
from vexa_core.event.handler import ConsoleEventHandler, PrintEventHandler
from vexa_core.event.handler import event_handler as module
from vexa_core.event.handler.event_handler import DEFAULT_COLOR, DEFAULT_COLOR_MAP, BaseEventHandler
from vexa_core.schema import Event


class Recorder(BaseEventHandler):
    async def emit(self, event):
        return None


class TestDefaults:
    def test_color_map(self):
        assert list(DEFAULT_COLOR_MAP.items()) == [
            (EventType.ACTIVITY, "bright_blue"), (EventType.CODE, "bright_red"),
            (EventType.REFERENCE, "bright_green"), (EventType.STATUS, "grey78"),
            (EventType.THINKING, "bright_yellow")]
        assert all(type(key) is EventType for key in DEFAULT_COLOR_MAP)
        assert DEFAULT_COLOR == "white"

    @pytest.mark.parametrize("name, expected", [(None, "Recorder"), ("", "Recorder"), ("mine", "mine")])
    def test_name_and_logger(self, name, expected):
        handler = Recorder(name)
        assert handler.name == expected
        assert handler._logger.name == expected and handler._logger.propagate is False

    @pytest.mark.parametrize("color_map", [None, {}])
    def test_default_map_is_shared(self, color_map):
        assert Recorder(color_map=color_map).color_map is DEFAULT_COLOR_MAP

    def test_own_map_is_kept(self):
        own = {"code": "red"}
        assert Recorder("x", own).color_map is own


class TestAbstract:
    def test_base_cannot_be_instantiated(self):
        with pytest.raises(TypeError, match="abstract"):
            BaseEventHandler()

    def test_subclass_without_emit(self):
        class Incomplete(BaseEventHandler):
            pass

        with pytest.raises(TypeError, match="abstract"):
            Incomplete()

    def test_base_emit_raises_when_awaited(self):
        class CallsBase(BaseEventHandler):
            async def emit(self, event):
                await super().emit(event)

        with pytest.raises(NotImplementedError) as info:
            asyncio.run(CallsBase().emit(Event()))
        assert info.value.args == ()

    def test_close_does_nothing(self):
        handler = Recorder()
        assert asyncio.run(handler.close()) is None
        assert asyncio.run(handler.close()) is None


class TestRichColor:
    @pytest.mark.parametrize("event_type, color", [
        ("activity", "bright_blue"), ("activity_start", "bright_blue"), ("activity_end", "bright_blue"),
        ("code_end", "bright_red"), ("status", "grey78"), ("response", "white"), ("response_start", "white"),
        ("code_end_start", "bright_red"), ("thinking_start_end", "white"), ("status_start_start", "white"),
        ("ACTIVITY", "white"), (" code", "white"), (EventType.THINKING, "bright_yellow"),
    ])
    def test_default_map(self, event_type, color):
        assert Recorder()._get_rich_color(event_type) == color

    def test_own_map_has_no_fallback(self):
        handler = Recorder(color_map={"code": "red"})
        assert handler._get_rich_color("code") == "red"
        assert handler._get_rich_color("activity") == "white"

    def test_default_color_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(module, "DEFAULT_COLOR", "magenta")
        assert Recorder()._get_rich_color("response") == "magenta"


class TestReprEvent:
    @pytest.mark.parametrize("event_type, value_type, marker", [
        ("thinking", EventValueType.IMAGE, "bytes:<thinking_image>\n"),
        ("ACTIVITY", EventValueType.BYTES, "bytes:<activity_bytes>\n"),
    ])
    def test_bytes_value_replaced(self, event_type, value_type, marker):
        event = Event(value=b"\x00\x01", type=event_type, value_type=value_type)
        copy = Recorder()._get_repr_event(event)
        assert copy is not event
        assert copy.value == marker and copy.value_type is value_type
        assert event.value == b"\x00\x01"

    def test_deep_copy(self):
        event = Event(value={"a": [1]}, metadata={"m": {"n": 1}})
        copy = Recorder()._get_repr_event(event)
        copy.value["a"].append(2)
        copy.metadata["m"]["n"] = 2
        assert event.value == {"a": [1]} and event.metadata == {"m": {"n": 1}}

    def test_text_value_unchanged(self):
        assert Recorder()._get_repr_event(Event(value="hi")).value == "hi"


# Run with the hostile key's helpers: reading the handler's default name from its class meets the key in the
# metaclass's dict, which moves the handler to another class and collects the old one.
CLASS_RELEASED_DURING_NAME_LOOKUP = """
from vexa_core.event.handler.event_handler import BaseEventHandler


class Other(BaseEventHandler):
    async def emit(self, event):
        pass


key = swapping_key("__name__", lambda: setattr(handler, "__class__", Other))
meta = type(BaseEventHandler)
cls = type(meta)("Meta", (meta,), {key: None})("".join(["Hos", "tile"]), (BaseEventHandler,), {"emit": Other.emit})
handler = cls.__new__(cls)
del cls
key.arm()
BaseEventHandler.__init__(handler)
show((handler.name, handler._logger.name))
gc.collect()
show((handler.name, handler._logger.name))
"""


class TestClassReleasedDuringNameLookup:
    def test_default_name(self, run_hostile):
        """The default name is read from the handler's class while a look-up may assign its __class__:
        the class read first is held, as `type(self).__name__` holds it."""
        assert run_hostile(CLASS_RELEASED_DURING_NAME_LOOKUP) == [repr(("Hostile", "Hostile"))] * 2


class TestStdoutReaderGone:
    """The printing handlers write to standard output; when its reader goes away (`app | head`), the events
    written after cost their output, never the run: no SystemExit, no stream pointed elsewhere. The break is
    reported once, not once per event or record."""

    SCRIPT = r"""
        import asyncio, sys
        from vexa_core.event.handler import ConsoleEventHandler, PrintEventHandler
        from vexa_core.logging import LoggerManager
        from vexa_core.schema import Event

        handler = {"print": PrintEventHandler, "console": ConsoleEventHandler}[sys.argv[1]]()
        log = LoggerManager().get_logger("app")
        stdout = sys.stdout

        async def main():
            await handler.emit(Event(value="first\n", type="status"))
            sys.stdin.readline()  # the reader of stdout has gone
            for i in range(200):
                # A stream carries empty chunks, and an event's value is empty by default: such an event
                # prints nothing, which a pipe whose reader has gone still takes.
                await handler.emit(Event(value=f"chunk {i} ") if i % 10 != 5 else Event(value="") if i % 20 == 5 else Event())
                log.info("record %d", i)
                print(f"app line {i}", file=sys.stderr, flush=True)

        try:
            asyncio.run(main())
        except BaseException as e:
            print("raised", type(e).__name__, file=sys.stderr, flush=True)
            raise
        print("stdout kept:", sys.stdout is stdout and not stdout.closed, file=sys.stderr, flush=True)
    """

    @pytest.mark.parametrize("mode", ["text", "simple", "json"])
    @pytest.mark.parametrize("handler", ["print", "console"])
    def test_the_break_is_reported_once(self, tmp_path, handler, mode):
        script = tmp_path / "app.py"
        script.write_text(textwrap.dedent(self.SCRIPT))
        env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "COLUMNS")} | {"LOG_FORMAT": mode}
        process = subprocess.Popen([sys.executable, str(script), handler], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            assert b"first" in process.stdout.readline()
            process.stdout.close()
            _, err = process.communicate(b"go\n", timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        lines = err.decode().splitlines()
        assert process.returncode == 0, lines
        assert lines[-1] == "stdout kept: True"
        assert [line for line in lines if line.startswith("app line")] == [f"app line {i}" for i in range(200)]
        report = [line for line in lines[:-1] if not line.startswith("app line")]
        warning = "Could not print the event: BrokenPipeError(32, 'Broken pipe')"
        if mode == "text":
            # The records go to the same stdout, where the warning cannot be written either: the log
            # handler reports that once through handleError, and every later record and event is dropped.
            assert report[0] == "--- Logging error ---" and report.count("--- Logging error ---") == 1
            assert report.count("BrokenPipeError: [Errno 32] Broken pipe") == 1
            assert report[-2:] == ["Message: 'Could not print the event: %r'",
                                   "Arguments: (BrokenPipeError(32, 'Broken pipe'),)"]
        else:
            # The records go to stderr, which still works: each is written, and the warning once.
            messages = [json.loads(line)["message"] if mode == "json" else line.split("] ", 1)[1] for line in report]
            assert messages == [warning] + [f"record {i}" for i in range(200)]


class TestBrokenStream:
    @pytest.mark.parametrize("fail, breaks", WRITE_FAILURES)
    @pytest.mark.parametrize("handler_class", [PrintEventHandler, ConsoleEventHandler])
    def test_a_break_is_reported_once_until_a_write_succeeds(self, log_records, handler_class, fail, breaks):
        handler = handler_class(name=f"broken.{uuid.uuid4().hex}")
        stream = BreakingStream()
        handler.console = Console(file=stream, width=80)
        records = log_records(handler.name)
        for value, failure in writes_across_a_mend(fail):
            stream.fail = failure
            asyncio.run(handler.emit(Event(value=value)))
        assert "mended" in stream.getvalue() and "lost" not in stream.getvalue()
        warning = f"Could not print the event: {fail()!r}"
        assert [(r.levelname, r.getMessage()) for r in records] == [("WARNING", warning)] * len(
            reported_across_a_mend(breaks))

    @pytest.mark.parametrize("handler_class", [PrintEventHandler, ConsoleEventHandler])
    def test_an_event_that_prints_nothing_neither_mends_nor_reports_a_break(self, log_records, handler_class):
        handler = handler_class(name=f"empty.{uuid.uuid4().hex}")
        stream = PipeLikeStream()
        handler.console = Console(file=stream, width=80)
        records = log_records(handler.name)
        broken = lambda: BrokenPipeError(32, "Broken pipe")
        writes = [("lost 1", broken), ("", broken), ("lost 2", broken), (None, broken), ("", broken),
                  ("lost 3", broken), ("mended", None), ("", broken), ("lost 4", broken), ("", broken), ("lost 5", broken)]
        for value, failure in writes:
            stream.fail = failure
            asyncio.run(handler.emit(Event() if value is None else Event(value=value)))
        assert "mended" in stream.getvalue() and "lost" not in stream.getvalue()
        assert [r.getMessage() for r in records] == ["Could not print the event: BrokenPipeError(32, 'Broken pipe')"] * 2

    @pytest.mark.parametrize("handler_class", [PrintEventHandler, ConsoleEventHandler])
    def test_a_closed_file_is_reported_once(self, log_records, handler_class):
        handler = handler_class(name=f"closed.{uuid.uuid4().hex}")
        stream = io.StringIO()
        stream.close()
        handler.console = Console(file=stream, width=80)
        records = log_records(handler.name)
        for value in ("first", "second", "third"):
            asyncio.run(handler.emit(Event(value=value)))
        assert [r.getMessage() for r in records] == [
            "Could not print the event: ValueError('I/O operation on closed file')"]
