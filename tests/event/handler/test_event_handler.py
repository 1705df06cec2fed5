import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

from vexa_core.constants import EventType, EventValueType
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
    """The printing handlers write to standard output; when its reader goes away (`app | head`), each event
    written after costs its output and a warning, never the run: no SystemExit, no stream pointed elsewhere."""

    SCRIPT = r"""
        import asyncio, sys
        from vexa_core.event.handler import ConsoleEventHandler, PrintEventHandler
        from vexa_core.schema import Event

        handler = {"print": PrintEventHandler, "console": ConsoleEventHandler}[sys.argv[1]]()

        async def main():
            await handler.emit(Event(value="first\n", type="status"))
            sys.stdin.readline()  # the reader of stdout has gone
            for i in range(20):
                await handler.emit(Event(value=f"chunk {i} "))
                print(f"app line {i}", file=sys.stderr, flush=True)

        try:
            asyncio.run(main())
        except BaseException as e:
            print("raised", type(e).__name__, file=sys.stderr, flush=True)
            raise
    """

    @pytest.mark.parametrize("handler", ["print", "console"])
    def test_every_event_costs_its_output_alone(self, tmp_path, handler):
        script = tmp_path / "app.py"
        script.write_text(textwrap.dedent(self.SCRIPT))
        env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "COLUMNS")} | {"LOG_FORMAT": "json"}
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
        assert [line for line in lines if line.startswith("app line")] == [f"app line {i}" for i in range(20)]
        warnings = [json.loads(line) for line in lines if line.startswith("{")]
        assert len(warnings) == 20
        assert all(w["level"] == "WARNING" and "BrokenPipeError" in w["message"] for w in warnings)
