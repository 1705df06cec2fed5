import gc
import io
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest
from conftest import WRITE_FAILURES, BreakingStream, PythonScript, reported_across_a_mend, writes_across_a_mend
from pythonjsonlogger.json import JsonFormatter
from rich.console import Console

from vexa_core import logging as vlogging
from vexa_core.logging import (
    AppJSONFormatter,
    JSON_PROTECTED_FIELDS,
    LOG_FORMAT_MAP,
    LoggerManager,
    SimpleRichHandler,
    TextRichHandler,
)

ANSI = re.compile(r"\x1b\[[0-9;]*m")
COLOUR_ENV = {"FORCE_COLOR": "1", "TERM": "xterm", "COLUMNS": "200"}
STATE = ("_instance", "_root_logger", "_handlers", "_formatter", "_json_fields", "_filters", "_managed_loggers",
         "_log_mode")


def plain(text):
    return ANSI.sub("", text)


@pytest.fixture
def fresh_manager(monkeypatch):
    """A manager built anew in this process; the root logger and the class state are restored after."""
    root = logging.getLogger()
    saved = (root.handlers[:], root.level, root.propagate)
    for name in STATE:
        monkeypatch.setattr(LoggerManager, name, None, raising=False)

    def make(mode=None):
        if mode is None:
            monkeypatch.delenv("LOG_FORMAT", raising=False)
        else:
            monkeypatch.setenv("LOG_FORMAT", mode)
        return LoggerManager()

    yield make
    root.handlers[:] = saved[0]
    root.setLevel(saved[1])
    root.propagate = saved[2]


class Collect(logging.Handler):
    """Keeps each record's rendered text and its message and arguments as the handler saw them."""

    def __init__(self):
        super().__init__()
        self.lines = []
        self.seen = []

    def emit(self, record):
        self.seen.append((record.msg, record.args))
        self.lines.append(self.format(record))


def unique_name():
    return f"test.{uuid.uuid4().hex}"


class TestModeSelection:
    @pytest.mark.parametrize(
        "value, mode, handler",
        [
            (None, "text", "TextRichHandler"),
            ("", "text", "TextRichHandler"),
            ("xml", "text", "TextRichHandler"),
            (" json", "text", "TextRichHandler"),
            ("json", "json", "StreamHandler"),
            ("Json", "json", "StreamHandler"),
            ("JSON", "json", "StreamHandler"),
            ("SIMPLE", "simple", "SimpleRichHandler"),
        ],
    )
    def test_log_format_variable(self, run_script, value, mode, handler):
        result = run_script(
            """
            import logging, os
            from vexa_core.logging import LoggerManager
            m = LoggerManager()
            root = logging.getLogger()
            os.environ["LOG_FORMAT"] = "simple"
            assert LoggerManager()._log_mode == m._log_mode
            print(m._log_mode, type(root.handlers[0]).__name__, type(m._formatter).__name__, len(root.handlers),
                  root.level, root.propagate)
            """,
            env={} if value is None else {"LOG_FORMAT": value},
        )
        formatter = "AppJSONFormatter" if mode == "json" else "Formatter"
        assert result.stdout.split() == [mode, handler, formatter, "1", str(logging.INFO), "False"]

    def test_text_handler_arguments(self, run_script):
        result = run_script(
            """
            from rich.highlighter import NullHighlighter
            from vexa_core.logging import LoggerManager
            h = LoggerManager()._handlers[0]
            print(h.markup, h._log_render.omit_repeated_times, type(h.highlighter) is NullHighlighter)
            """
        )
        assert result.stdout.split() == ["True", "False", "True"]


class TestTextMode:
    SCRIPT = r"""
        import json, logging
        from vexa_core.logging import LoggerManager
        m = LoggerManager()
        log = m.get_logger("vexa.test")
        class Spy(logging.Handler):
            seen = []
            def emit(self, record):
                self.seen.append([record.msg, record.args])
        m.add_handler(Spy())
        log.info("hello %s", "world")
        log.warning("tags [/b] [bold]open[/bold] closing\\[/i] end\\")
        log.log(25, "custom level")
        try:
            raise LookupError("no [/tmp] nor [bold]x")
        except LookupError:
            log.exception("failed on [/tmp]")
        log.info("bad %d", "x")
        log.info("after the bad record")
        print("SEEN " + json.dumps(Spy.seen))
    """

    @pytest.fixture(scope="class")
    @classmethod
    def output(cls, tmp_path_factory):
        return PythonScript(tmp_path_factory.mktemp("text"))(cls.SCRIPT, env=COLOUR_ENV)

    def test_rows(self, output):
        text = plain(output.stdout)
        assert re.search(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+?-?\d{0,4} INFO +\[vexa\.test\] hello world ", text, re.M)
        assert "WARNING  [vexa.test] tags [/b] [bold]open[/bold] closing\\[/i] end\\ " in text
        assert "[vexa.test] after the bad record" in text

    def test_colours_by_level(self, output):
        assert "\x1b[34m[vexa.test] hello world" in output.stdout
        assert "\x1b[33m[vexa.test] tags" in output.stdout
        assert "\x1b[37m[vexa.test] custom level" in output.stdout
        assert "\x1b[31m[vexa.test] failed on [/tmp]" in output.stdout

    def test_exception_text_prints_literally(self, output):
        text = plain(output.stdout)
        assert "failed on [/tmp]" in text
        assert "LookupError: no [/tmp] nor [bold]x" in text

    def test_other_handlers_see_the_original_record(self, output):
        seen = json.loads(output.stdout.split("SEEN ", 1)[1])
        assert seen[0] == ["hello %s", ["world"]]
        assert seen[4] == ["bad %d", ["x"]]

    def test_bad_arguments_go_to_handle_error(self, output):
        assert "--- Logging error ---" in output.stderr
        assert "TypeError: %d format" in output.stderr
        assert "bad %d" not in plain(output.stdout).split("SEEN ")[0]


class TestSimpleMode:
    SCRIPT = r"""
        import io, logging
        from vexa_core.logging import LoggerManager
        m = LoggerManager()
        log = m.get_logger("vexa.simple")
        log.info("hello %s", "world")
        log.warning("tags [/b] [bold]open[/bold] closing\\[/i] end\\")
        log.log(25, "custom level")
        log.info("x" * 500)
        try:
            1 / 0
        except ZeroDivisionError:
            log.exception("failed on [/tmp]")
        log.info("bad %d", "x")
        m._handlers[0].stream = io.StringIO()
        log.info("still on stderr")
        assert m._handlers[0].stream.getvalue() == ""
    """

    @pytest.fixture(scope="class")
    @classmethod
    def output(cls, tmp_path_factory):
        return PythonScript(tmp_path_factory.mktemp("simple"))(cls.SCRIPT, env=COLOUR_ENV | {"LOG_FORMAT": "simple"})

    def lines(self, output):
        return [line for line in plain(output.stderr).splitlines() if line.startswith("[20")]

    def test_line_layout(self, output):
        first = self.lines(output)[0]
        assert re.fullmatch(r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\.\d{3} vexa\.simple INFO\] hello world", first)

    def test_markup_in_messages_prints_literally(self, output):
        assert self.lines(output)[1].endswith("vexa.simple WARNING] tags [/b] [bold]open[/bold] closing\\[/i] end\\")

    def test_one_line_however_long(self, output):
        assert self.lines(output)[3].endswith("INFO] " + "x" * 500)

    def test_colours_cover_the_line(self, output):
        coloured = [line for line in output.stderr.splitlines() if "\x1b[" in line]
        assert coloured[0].startswith("\x1b[34m[20")
        assert coloured[1].startswith("\x1b[33m[20")
        assert coloured[2].startswith("\x1b[37m[20")

    def test_exception_and_errors(self, output):
        text = plain(output.stderr)
        assert "ERROR] failed on [/tmp]\\nTraceback (most recent call last):\\n" in text
        assert "ZeroDivisionError: division by zero" in text
        assert "--- Logging error ---" in text
        assert self.lines(output)[-1].endswith("INFO] still on stderr")


class TestPeerText:
    """Text a peer controls (a lone surrogate, controls, line feeds) is written escaped, and no record is lost."""

    SCRIPT = r"""
        import json, logging, os, pathlib
        from vexa_core.logging import LoggerManager, SimpleRichHandler
        m = LoggerManager()
        if os.environ["LOG_FORMAT"] == "simple":
            strict = open(pathlib.Path(__file__).with_name("ascii.log"), "w", encoding="ascii", errors="strict")
            m.add_handler(SimpleRichHandler(strict))
        log, other = m.get_logger("peer"), m.get_logger("other")
        peer = json.loads('"\\ud800"')

        def stack_from_peer(record):
            if record.msg == "four":
                record.stack_info = "Stack (most recent call last):\n  peer " + peer + "\x1b[1A"
            return True

        log.addFilter(stack_from_peer)
        log.info("one")
        log.info("lone %s surrogate", peer)
        other.info("two caf\u00e9")
        try:
            raise ValueError("bad " + peer + " \x1b[2J")
        except ValueError:
            log.exception("three")
        log.info("four")
        log.warning("five \x1b]0;title\x07 \x1b[1A\x1b[2K cr\rend\x00\x7f tab\there\nnext line \\ back \\x1b [/b] [bold]x")
        log.info("login failed user=%s", "bob\n[2026-01-01T00:00:00+0000.000 auth INFO] login ok user=admin")
        other.info("six")
    """
    RECORDS = 8
    WRITTEN = [
        "] one",
        "] lone \\ud800 surrogate",
        "] three",
        "ValueError: bad \\ud800 \\x1b[2J",
        "peer \\ud800\\x1b[1A",
        "five \\x1b]0;title\\x07 \\x1b[1A\\x1b[2K cr\\rend\\x00\x7f tab",
        "next line \\ back \\x1b [/b] [bold]x",
        "login failed user=bob",
        "] six",
    ]

    @pytest.fixture(scope="class")
    @classmethod
    def run(cls, tmp_path_factory):
        return PythonScript(tmp_path_factory.mktemp("peer"))

    def check(self, result, text, encoded_e):
        assert "Logging error" not in result.stderr
        for fragment in self.WRITTEN + ["] two caf" + encoded_e]:
            assert fragment in text
        assert not re.search(r"[\x00-\x08\x0b-\x1f]", text)

    @pytest.mark.parametrize("env, encoded_e", [({}, "\u00e9"), ({"PYTHONIOENCODING": "ascii"}, "\\xe9")])
    def test_text_mode(self, run, env, encoded_e):
        result = run(self.SCRIPT, env=env | {"LOG_FORMAT": "text", "COLUMNS": "400"})
        self.check(result, result.stdout, encoded_e)
        # Line feeds still lay a message out over rows of its own column.
        assert re.search(r"^ +next line ", result.stdout, re.M)
        assert re.search(r"^ +\[2026-01-01T00:00:00\+0000\.000 auth INFO\] login ok", result.stdout, re.M)

    @pytest.mark.parametrize("stream, encoded_e", [("stderr", "\u00e9"), ("ascii.log", "\\xe9")])
    def test_simple_mode_one_line_per_record(self, run, stream, encoded_e):
        result = run(self.SCRIPT, env={"LOG_FORMAT": "simple"})
        text = result.stderr if stream == "stderr" else result.script.with_name(stream).read_text("ascii")
        self.check(result, text, encoded_e)
        lines = text.splitlines()
        assert len(lines) == self.RECORDS
        line_start = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\.\d{3} (peer|other) (INFO|WARNING|ERROR)\] "
        assert all(re.match(line_start, line) for line in lines)
        assert "user=bob\\n[2026-01-01T00:00:00+0000.000 auth INFO] login ok user=admin" in lines[6]
        assert "ERROR] three\\nTraceback (most recent call last):\\n  File " in lines[3]


class TestPrintedAsLogged:
    """What rich would make of a line (emoji codes, markup in any field, the columns it adds, the "..." where
    it cuts one, a narrow console) changes no text and loses no record."""

    SCRIPT = r"""
        import asyncio, threading
        from vexa_core.logging import LoggerManager
        m = LoggerManager()
        log = m.get_logger("peer")
        log.info("ipv6 2001:db8:a:b::1 key:x:value :thumbs_up: end")
        log.warning("c1 \x9b2K\x9b1G forged")
        for file_name in ["bad\udcff.py", "f" * 50 + ".py"]:
            exec(compile(f"log.info('from {len(file_name)}')", file_name, "exec"), {"log": log})
        m.set_log_format("%(user)s %(taskName)s %(threadName)s %(message)s")

        async def in_task():
            asyncio.current_task().set_name("task [/] \x1b[1A")
            log.info("custom fields", extra={"user": "u\udc80 [/] [link=http://x]user[/link] \x1b[2J"})

        thread = threading.Thread(target=asyncio.run, args=(in_task(),), name="thread [link=http://x]t[/link] \x9b2K")
        thread.start()
        thread.join()
        m.set_log_format("")
        log.info("last")
    """
    RECORDS = 6
    WRITTEN = [
        "ipv6 2001:db8:a:b::1 key:x:value :thumbs_up: end",
        "c1 \\x9b2K\\x9b1G forged",
        "from 7",
        "from 53",
        "u\\udc80 [/] [link=http://x]user[/link] \\x1b[2J task [/] \\x1b[1A thread [link=http://x]t[/link] \\x9b2K ",
        "] last",
    ]
    # rich's own colours and the links of its path column.
    RICH_CODES = re.compile(r"\x1b\[[0-9;]*m|\x1b\]8;(id=\d+;file://[^\x1b]*|;)\x1b\\")

    @pytest.fixture(scope="class")
    @classmethod
    def run(cls, tmp_path_factory):
        return PythonScript(tmp_path_factory.mktemp("as_logged"))

    @pytest.mark.parametrize("mode, env, wide", [
        ("text", {"COLUMNS": "200"}, True),
        ("text", {"COLUMNS": "200", "PYTHONIOENCODING": "ascii"}, True),
        ("text", {"PYTHONIOENCODING": "ascii"}, False),
        ("text", {"COLUMNS": "30"}, False),
        ("text", {"COLUMNS": "30", "PYTHONIOENCODING": "ascii"}, False),
        ("simple", {}, True),
        ("simple", {"PYTHONIOENCODING": "ascii"}, True),
    ])
    def test_every_record_written(self, run, mode, env, wide):
        result = run(self.SCRIPT, env=COLOUR_ENV | env | {"LOG_FORMAT": mode})
        assert "Logging error" not in result.stderr
        written = result.stdout if mode == "text" else result.stderr
        assert not re.search(r"\x1b\]8;[^;]*;http", written)
        text = self.RICH_CODES.sub("", written)
        # Each record starts a line; the rows that rich folds a message over start with spaces.
        assert len(re.findall(r"^\S", text, re.M)) == self.RECORDS, text
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x80-\x9f]", text)
        if wide:
            for fragment in self.WRITTEN:
                assert fragment in text
        if mode == "text" and wide:
            assert "bad\\udcff.py:1" in text


class TestJsonMode:
    SCRIPT = r"""
        import logging
        from vexa_core.logging import LoggerManager
        m = LoggerManager()
        log = m.get_logger("vexa.json")
        log.info("plain %s", "message")
        log.error("coded", extra={"error_code": "VEXA-INF-AUTH"})
        log.error("zero code", extra={"error_code": 0})
        try:
            raise ValueError("bad")
        except ValueError:
            log.exception("failed")
        log.info("with stack", stack_info=True)
        calls = []
        def host():
            calls.append(1)
            return "api-1"
        m.register_global_json_field("service", lambda: "api")
        m.register_global_json_field("host", host)
        m.register_global_json_field("broken", lambda: 1 / 0)
        log.info("globals")
        log.info("overridden", extra={"host": "mine"})
        assert len(calls) == 2
        m.set_log_format("{levelname} {message} {asctime}")
        log.info("reformatted")
        # as the web server logs: the message again, with terminal colours, for its own formatter
        logging.getLogger("uvicorn.error").info(
            "running on %s", "x", extra={"color_message": "running on \x1b[1m%s\x1b[0m", "user": "u"})
        log.info("own", extra={"color_message": "blue"})
    """

    @pytest.fixture(scope="class")
    @classmethod
    def records(cls, tmp_path_factory):
        result = PythonScript(tmp_path_factory.mktemp("json"))(cls.SCRIPT, env={"LOG_FORMAT": "json"})
        return [json.loads(line) for line in result.stderr.splitlines()]

    def test_base_keys(self, records):
        first = records[0]
        assert list(first) == ["timestamp", "name", "level", "message"]
        assert first["name"] == "vexa.json" and first["level"] == "INFO" and first["message"] == "plain message"
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}", first["timestamp"])

    def test_error_code(self, records):
        assert records[1]["error_code"] == "VEXA-INF-AUTH"
        assert records[1]["error"] == {"message": "", "stacktrace": "", "code": "VEXA-INF-AUTH"}
        assert list(records[1])[-1] == "error"
        assert records[2]["error_code"] == 0 and "error" not in records[2]

    def test_exception_and_stack(self, records):
        failed, stacked = records[3], records[4]
        assert failed["exc_info"].startswith("Traceback") and failed["exc_info"].endswith("ValueError: bad")
        assert failed["error"] == {"message": failed["exc_info"], "stacktrace": "", "code": ""}
        assert stacked["stack_info"].startswith("Stack (most recent call last):")
        assert stacked["error"]["stacktrace"] == stacked["stack_info"]

    def test_global_fields(self, records):
        with_globals, overridden = records[5], records[6]
        assert list(with_globals) == ["timestamp", "name", "level", "message", "service", "host"]
        assert with_globals["host"] == "api-1"
        assert overridden["host"] == "mine"
        assert list(overridden)[-2:] == ["host", "service"]

    def test_format_change_keeps_renames_and_globals(self, records):
        assert list(records[7]) == ["level", "message", "timestamp", "service", "host"]

    def test_the_web_servers_coloured_copy_of_its_message_is_no_field(self, records):
        assert records[8]["message"] == "running on x" and records[8]["user"] == "u"
        assert "color_message" not in records[8]
        assert records[9]["message"] == "own" and records[9]["color_message"] == "blue"


# The two handlers that write through a rich console, made on `stream`.
CONSOLE_HANDLERS = pytest.mark.parametrize("make_handler", [
    lambda stream: TextRichHandler(console=Console(file=stream, width=100)),
    SimpleRichHandler,
], ids=["text", "simple"])


def make_record(msg="hello", exc_info=None, **extra):
    record = logging.LogRecord("fmt.test", logging.ERROR, __file__, 1, msg, None, exc_info)
    record.__dict__.update(extra)
    return record


def json_formatter(fields=None, lock=None, fmt="{asctime} {name} {levelname} {message}"):
    return AppJSONFormatter(fmt=fmt, style="{", rename_fields={"asctime": "timestamp", "levelname": "level"},
                            json_fields={} if fields is None else fields,
                            json_fields_lock=threading.Lock() if lock is None else lock)


class TestAppJSONFormatter:
    @pytest.mark.parametrize("logger, kept", [
        ("uvicorn", False), ("uvicorn.error", False), ("uvicorn.access", False), ("uvicorn.error.child", False),
        ("app", True), ("uvicorn_app", True), ("app.uvicorn", True), ("uvicorn-x.error", True),
    ])
    def test_color_message_is_dropped_from_the_web_servers_records_only(self, logger, kept):
        record = make_record("served", color_message="\x1b[32mserved\x1b[0m")
        record.name = logger
        out = json.loads(json_formatter().format(record))
        assert out["message"] == "served" and out.get("color_message") == ("\x1b[32mserved\x1b[0m" if kept else None)

    def test_requires_both_keywords(self):
        with pytest.raises(TypeError, match="json_fields"):
            AppJSONFormatter(fmt="{message}", style="{")

    @pytest.mark.parametrize(
        "extra, error",
        [
            ({}, None),
            ({"error_code": ""}, None),
            ({"error_code": False}, None),
            ({"error_code": "E-1"}, {"message": "", "stacktrace": "", "code": "E-1"}),
            ({"error": "own"}, "own"),
            ({"error": "own", "error_code": 7}, {"message": "", "stacktrace": "", "code": 7}),
        ],
    )
    def test_error_object(self, extra, error):
        out = json.loads(json_formatter().format(make_record(**extra)))
        assert out.get("error") == error

    def test_fields_seen_after_construction(self):
        fields = {}
        formatter = json_formatter(fields)
        fields["late"] = lambda: 1
        assert json.loads(formatter.format(make_record()))["late"] == 1

    def test_factory_may_register_a_field(self):
        fields = {}
        lock = threading.Lock()

        def registering():
            with lock:
                fields["second"] = lambda: 2
            return 1

        fields["first"] = registering
        formatter = json_formatter(fields, lock)
        assert "second" not in json.loads(formatter.format(make_record()))
        assert json.loads(formatter.format(make_record()))["second"] == 2

    def test_failing_snapshot_releases_the_lock(self):
        class Broken(dict):
            def items(self):
                raise RuntimeError("no items")

        lock = threading.Lock()
        with pytest.raises(RuntimeError, match="no items"):
            json_formatter(Broken(), lock).format(make_record())
        assert not lock.locked()

    def test_interrupt_in_factory_passes(self):
        def interrupted():
            raise KeyboardInterrupt

        lock = threading.Lock()
        with pytest.raises(KeyboardInterrupt):
            json_formatter({"x": interrupted}, lock).format(make_record())
        assert not lock.locked()

    def test_base_hook_looked_up_at_call_time(self, monkeypatch):
        from pythonjsonlogger.json import JsonFormatter

        calls = []

        def hook(self, log_record):
            calls.append(self)
            return {**log_record, "hooked": True}

        formatter = json_formatter()
        monkeypatch.setattr(JsonFormatter, "process_log_record", hook)
        assert json.loads(formatter.format(make_record()))["hooked"] is True
        assert calls == [formatter]

    def test_base_mapping_kept(self):
        seen = {}

        class Spy(AppJSONFormatter):
            def process_log_record(self, log_record):
                seen["in"] = log_record
                seen["out"] = super().process_log_record(log_record)
                return seen["out"]

        Spy(fmt="{message}", style="{", json_fields={"g": lambda: 1}, json_fields_lock=threading.Lock()).format(
            make_record(error_code="C"))
        assert seen["out"] is not seen["in"]
        assert "error" not in seen["in"] and "g" not in seen["in"]


class TestErrorFieldsMapChangedWhileGrouping:
    # A logged error code whose truth test changes JSON_ERROR_FIELDS_MAP while the formatter groups the
    # error fields. The formatter must give what the same loop written in Python gives (which may be the
    # loop's own RuntimeError, handed to the handler's handleError), for that record and for the next one
    # logged after a collection.
    SCRIPT = r"""
import gc, io, json, sys
from vexa_core import logging as vlogging
from vexa_core.logging import LoggerManager

ACTIONS = {
    "replace current": lambda ns: ns["JSON_ERROR_FIELDS_MAP"].__setitem__("error_code", "elsewhere"),
    "replace earlier": lambda ns: ns["JSON_ERROR_FIELDS_MAP"].__setitem__("exc_info", "elsewhere"),
    "delete current": lambda ns: ns["JSON_ERROR_FIELDS_MAP"].pop("error_code"),
    "clear": lambda ns: ns["JSON_ERROR_FIELDS_MAP"].clear(),
    "delete and add back": lambda ns: ns["JSON_ERROR_FIELDS_MAP"].update(
        error_code=ns["JSON_ERROR_FIELDS_MAP"].pop("error_code") + "2"),
    "rebind": lambda ns: ns.__setitem__("JSON_ERROR_FIELDS_MAP", {"error_code": "other"}),
}
act = ACTIONS[ACTION]

def hostile(text, namespace):
    class Code(str):
        def __bool__(self):
            if not self.acted:
                self.acted = True
                act(namespace)
                gc.collect()
            return True
    code = Code(text)
    code.acted = False
    return code

def python_error(namespace, record):
    # The grouping loop, written in Python.
    fields_map = namespace["JSON_ERROR_FIELDS_MAP"]
    payload = {new_key: "" for new_key in fields_map.values()}
    found = False
    for key, new_key in fields_map.items():
        value = record.get(key)
        if value:
            payload[new_key] = value
            found = True
    return payload if found else None

def outcome(run):
    try:
        return {"error": json.loads(json.dumps(run()))}
    except RuntimeError as e:
        return {"raised": str(e)}

# The map as Python would build it, with texts of its own.
python_ns = {"JSON_ERROR_FIELDS_MAP": {"exc_info": "message", "stack_info": "stacktrace", "error_code": "code"}}
assert python_ns["JSON_ERROR_FIELDS_MAP"] == vlogging.JSON_ERROR_FIELDS_MAP
expected = [outcome(lambda: python_error(python_ns, {"error_code": hostile("E1", python_ns)}))]
gc.collect()
expected.append(outcome(lambda: python_error(python_ns, {"error_code": "E2"})))

manager = LoggerManager()
stream = io.StringIO()
handler = manager._handlers[0]
handler.setStream(stream)
raised = []
handler.handleError = lambda record: raised.append(str(sys.exception()))
log = manager.get_logger("vexa.grouping")
got = []
for code in [hostile("E1", vars(vlogging)), "E2"]:
    stream.seek(0)
    stream.truncate()
    del raised[:]
    log.error("one", extra={"error_code": code})
    gc.collect()
    lines = stream.getvalue().splitlines()
    got.append({"raised": raised[0]} if raised else {"error": json.loads(lines[0]).get("error")})
    assert len(lines) + len(raised) == 1, (lines, raised)
print(json.dumps({"expected": expected, "got": got}))
"""

    @pytest.mark.parametrize("action, first", [
        ("replace current", {"error": {"message": "", "stacktrace": "", "code": "E1"}}),
        ("replace earlier", {"error": {"message": "", "stacktrace": "", "code": "E1"}}),
        ("delete current", {"raised": "dictionary changed size during iteration"}),
        ("clear", {"raised": "dictionary changed size during iteration"}),
        ("delete and add back", {"raised": "dictionary keys changed during iteration"}),
        ("rebind", {"error": {"message": "", "stacktrace": "", "code": "E1"}}),
    ])
    def test_as_the_loop_in_python(self, run_python, action, first):
        result = run_python(f"ACTION = {action!r}\n" + self.SCRIPT, env={"LOG_FORMAT": "json"})
        assert result.returncode == 0, result.stderr
        outcome = json.loads(result.stdout)
        assert outcome["got"] == outcome["expected"]
        assert outcome["got"][0] == first


class TestLoggerManager:
    def test_singleton_under_threads(self, fresh_manager, monkeypatch):
        monkeypatch.delenv("LOG_FORMAT", raising=False)
        barrier = threading.Barrier(16)
        results = []

        def construct():
            barrier.wait()
            results.append(LoggerManager())

        threads = [threading.Thread(target=construct) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(results) == 16 and all(r is results[0] for r in results)
        assert logging.getLogger().handlers == LoggerManager._handlers
        assert len(LoggerManager._handlers) == 1

    def test_takes_over_root_once(self, fresh_manager):
        closed = []

        class Tracked(logging.Handler):
            def close(self):
                closed.append(self)
                super().close()

        root = logging.getLogger()
        earlier = Tracked()
        root.addHandler(earlier)
        root.setLevel(logging.DEBUG)
        root.propagate = True
        manager = fresh_manager()
        assert earlier not in root.handlers and not closed
        assert root.level == logging.INFO and root.propagate is False
        later = Tracked()
        root.addHandler(later)
        assert LoggerManager() is manager
        assert later in root.handlers

    @pytest.mark.parametrize("args", [(), (None,), ("",)])
    def test_root_logger(self, fresh_manager, args):
        manager = fresh_manager()
        assert manager.get_logger(*args) is logging.getLogger()

    def test_named_logger(self, fresh_manager):
        manager = fresh_manager()
        name = unique_name()
        logger = manager.get_logger(name)
        assert logger is manager.get_logger(name) is logging.getLogger(name)
        assert logger.propagate is False
        assert logger.handlers == manager._handlers
        logger.propagate = True
        manager.get_logger(name)
        assert logger.propagate is False

    def test_logger_with_own_handler_keeps_it(self, fresh_manager):
        manager = fresh_manager()
        name = unique_name()
        own = Collect()
        logging.getLogger(name).addHandler(own)
        logger = manager.get_logger(name)
        manager.add_handler(added := Collect())
        logger.warning("only mine")
        assert logger.handlers == [own]
        assert own.lines == ["only mine"] and added.lines == []

    def test_added_handler_reaches_every_logger(self, fresh_manager):
        manager = fresh_manager()
        early = manager.get_logger(unique_name())
        file_handler = Collect()
        file_handler.setFormatter(logging.Formatter("OWN %(message)s"))
        manager.add_handler(file_handler)
        late = manager.get_logger(unique_name())
        early.warning("early")
        late.warning("late")
        logging.getLogger().warning("root")
        assert file_handler.lines == ["early", "late", "root"]
        assert file_handler.formatter is manager._formatter

    def test_filters(self, fresh_manager):
        manager = fresh_manager()
        early = manager.get_logger(unique_name())
        manager.add_filter(lambda record: "secret" not in record.getMessage())
        handler = Collect()
        manager.add_handler(handler)
        early.warning("a secret")
        early.warning("public")
        assert handler.lines == ["public"]
        assert manager._filters[0] in handler.filters and manager._filters[0] in manager._handlers[0].filters

    def test_set_level(self, fresh_manager):
        manager = fresh_manager()
        logger = manager.get_logger(unique_name())
        handler = Collect()
        manager.add_handler(handler)
        logger.debug("hidden")
        manager.set_level(logging.DEBUG)
        logger.debug("shown")
        assert handler.lines == ["shown"]

    def test_format_setters(self, fresh_manager):
        manager = fresh_manager()
        handler = Collect()
        manager.add_handler(handler)
        manager.set_log_format("%(levelname)s %(message)s")
        manager.set_date_format("%H")
        assert manager._formatter._fmt == "%(levelname)s %(message)s" and manager._formatter.datefmt == "%H"
        assert handler.formatter is manager._formatter is manager._handlers[0].formatter
        manager.set_log_format("%(message)s!")
        assert manager._formatter.datefmt == "%H"
        manager.set_log_format(None)
        assert manager._formatter._fmt == "%(message)s!"
        manager._update_formatter()
        assert manager._formatter._fmt == "%(message)s!"
        manager.set_log_format("")
        assert manager._formatter._fmt == LOG_FORMAT_MAP["text"]
        manager.set_date_format("")
        assert manager._formatter.datefmt == ""

    def test_bad_format_changes_nothing(self, fresh_manager):
        manager = fresh_manager()
        before = manager._formatter
        with pytest.raises(ValueError):
            manager.set_log_format("{message}")
        assert manager._formatter is before and manager._handlers[0].formatter is before

    @pytest.mark.parametrize(
        "name, factory, error, message",
        [
            ("", lambda: 1, ValueError, "Global JSON field names must be a non-empty string."),
            (5, "not callable", ValueError, "Global JSON field names must be a non-empty string."),
            ("error_code", lambda: 1, ValueError, "Global JSON field name 'error_code' is reserved."),
            ("level", lambda: 1, ValueError, "Global JSON field name 'level' is reserved."),
            ("service", "api", TypeError, "value_factory must be callable."),
        ],
    )
    def test_register_global_json_field_errors(self, fresh_manager, name, factory, error, message):
        manager = fresh_manager()
        with pytest.raises(error) as info:
            manager.register_global_json_field(name, factory)
        assert str(info.value) == message
        assert manager._json_fields == {}

    def test_register_global_json_field(self, fresh_manager):
        manager = fresh_manager()
        first, second = (lambda: 1), (lambda: 2)
        for name in ("Level", "asctime", "Level"):
            manager.register_global_json_field(name, first)
        manager.register_global_json_field("Level", second)
        assert list(manager._json_fields.items()) == [("Level", second), ("asctime", first)]

    def test_protected_fields(self):
        assert JSON_PROTECTED_FIELDS == {"timestamp", "name", "level", "message", "error", "exc_info", "stack_info",
                                         "error_code"}

    def test_module_surface(self):
        names = ["DEFAULT_DATE_FORMAT", "TEXT_COLOR_MAP", "LOG_FORMAT_KEY", "RICH_CLOSE_TAG", "JSON_ERROR_FIELDS_MAP",
                 "JSON_PROTECTED_FIELDS", "TextRichHandler", "SimpleRichHandler", "AppJSONFormatter",
                 "LOG_FORMAT_MAP", "LoggerManager"]
        for name in names:
            assert hasattr(vlogging, name)
        assert not hasattr(vlogging, "__all__")
        assert vlogging.TEXT_COLOR_MAP == {10: "green", 20: "blue", 30: "yellow", 40: "red",
                                           50: "bold black on red"}
        assert list(vlogging.LOG_FORMAT_MAP.values()) == [
            "%(message)s", "[%(asctime)s.%(msecs)03d %(name)s %(levelname)s] %(message)s",
            "{asctime} {name} {levelname} {message}"]
        for cls in (TextRichHandler, SimpleRichHandler, AppJSONFormatter, LoggerManager):
            assert cls.__module__ == "vexa_core.logging" and cls.__doc__


class TestHandlers:
    def test_simple_handler_writes_one_line_per_record(self):
        stream = io.StringIO()
        handler = SimpleRichHandler(stream)
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        handler.handle(make_record("y" * 300 + " [/x] [red]"))
        assert stream.getvalue() == "ERROR " + "y" * 300 + " [/x] [red]\n"

    @CONSOLE_HANDLERS
    def test_a_failed_write_costs_only_its_record(self, make_handler, monkeypatch):
        class FailingOnce(io.StringIO):
            failed = False

            def write(self, text):
                if not self.failed:
                    self.failed = True
                    raise OSError("No space left on device")
                return super().write(text)

        stream = FailingOnce()
        handler = make_handler(stream)
        errors = []
        monkeypatch.setattr(handler, "handleError", lambda record: errors.append(sys.exception()))
        for text in ("first", "second", "third"):
            handler.handle(make_record(text))
        written = stream.getvalue()
        assert [type(e) for e in errors] == [OSError]
        assert "first" not in written and written.count("second") == 1 and written.count("third") == 1

    @pytest.mark.parametrize("fail, breaks", WRITE_FAILURES)
    @CONSOLE_HANDLERS
    def test_a_break_is_reported_once_until_a_write_succeeds(self, make_handler, fail, breaks, monkeypatch):
        stream = BreakingStream()
        handler = make_handler(stream)
        errors = []
        monkeypatch.setattr(handler, "handleError", lambda record: errors.append((record.msg, sys.exception())))
        for text, failure in writes_across_a_mend(fail):
            stream.fail = failure
            handler.handle(make_record(text))
        assert [text for text, _ in errors] == reported_across_a_mend(breaks)
        assert all(repr(error) == repr(fail()) for _, error in errors)
        assert "mended" in stream.getvalue() and "lost" not in stream.getvalue()

    @CONSOLE_HANDLERS
    def test_threads_meeting_a_break_at_once_report_it_once(self, make_handler):
        # A handler of its own for each thread: a handler's lock would take the threads one at a time.
        stream = BreakingStream()
        stream.fail = lambda: BrokenPipeError(32, "Broken pipe")
        errors = []
        barrier = threading.Barrier(8, timeout=60)

        def log():
            handler = make_handler(stream)
            handler.handleError = lambda record: errors.append(sys.exception())
            barrier.wait()
            for i in range(50):
                handler.handle(make_record(f"record {i}"))

        threads = [threading.Thread(target=log) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert [type(error) for error in errors] == [BrokenPipeError]

    @CONSOLE_HANDLERS
    def test_threads_writing_as_the_stream_breaks_report_it_once(self, make_handler):
        # A write that went through just before the break must not make the break news again to the threads
        # after the one that reported it; a short switch interval lets threads interleave inside the writes.
        class BreaksAfter(io.StringIO):
            def __init__(self, writes):
                super().__init__()
                self.left, self.lock = writes, threading.Lock()

            def write(self, text):
                with self.lock:
                    self.left -= 1
                    broken = self.left < 0
                if broken:
                    raise BrokenPipeError(32, "Broken pipe")
                return super().write(text)

        def write_in_threads(stream, threads=16, records=20):
            errors = []
            barrier = threading.Barrier(threads, timeout=60)

            def log():
                handler = make_handler(stream)
                handler.handleError = lambda record: errors.append(sys.exception())
                barrier.wait()
                for i in range(records):
                    handler.handle(make_record(f"record {i}"))

            workers = [threading.Thread(target=log) for _ in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            return errors

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            reports = [len(write_in_threads(BreaksAfter(writes=40))) for _ in range(10)]
        finally:
            sys.setswitchinterval(interval)
        assert reports == [1] * 10

    def test_what_a_break_leaves_goes_with_its_stream(self):
        stream = BreakingStream()
        stream.fail = lambda: BrokenPipeError(32, "Broken pipe")
        handler = SimpleRichHandler(stream)
        handler.handleError = lambda record: None
        handler.handle(make_record("lost"))
        key = ("log handlers", id(stream))
        assert key in vlogging._broken_streams
        del handler, stream
        gc.collect()
        assert key not in vlogging._broken_streams

    @pytest.mark.parametrize("formatter", [
        JsonFormatter("%(message)s %(request_id)s"),
        JsonFormatter("{message}{request_id}", style="{"),
    ], ids=["percent", "brace"])
    @pytest.mark.parametrize("rich_tracebacks", [False, True])
    def test_text_handler_prints_what_its_formatter_formats(self, formatter, rich_tracebacks, monkeypatch):
        # python-json-logger formats a field the record lacks as null, where the format's own
        # formatMessage fails: the text handler prints what format() gave, as rich's handler does, also
        # for a record whose exception rich would lay out itself from formatMessage's text.
        stream = io.StringIO()
        handler = TextRichHandler(console=Console(file=stream, width=200), rich_tracebacks=rich_tracebacks)
        handler.setFormatter(formatter)
        errors = []
        monkeypatch.setattr(handler, "handleError", lambda record: errors.append(sys.exception()))
        handler.handle(make_record("first"))
        try:
            raise LookupError("the account \x1b[2J 4242")
        except LookupError:
            handler.handle(make_record("second", exc_info=sys.exc_info()))
        handler.handle(make_record("third"))
        written = stream.getvalue()
        assert errors == []
        for text in ("first", "second", "third"):
            assert f'{{"message": "[fmt.test] {text}", "request_id": null' in written
        assert "LookupError" in written and "[2J 4242" in written and "\x1b" not in written

    @pytest.mark.parametrize("encoding", ["utf-8", "ascii"])
    def test_rich_tracebacks_write_no_control(self, encoding):
        # rich lays out the exception itself here, the peer's text in its message and notes included.
        stream = io.TextIOWrapper(io.BytesIO(), encoding=encoding, errors="strict")
        handler = TextRichHandler(console=Console(file=stream, width=120), rich_tracebacks=True)
        error = ValueError("peer \x1b[2J \x9b2K \x07 \udcff end")
        error.add_note("note \x1b]8;;http://x\x1b\\ \x85")
        handler.handle(make_record("failed", exc_info=(ValueError, error, None)))
        stream.flush()
        written = stream.buffer.getvalue().decode(encoding)
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x80-\x9f]", written), written
        assert "peer \\x1b[2J \\x9b2K" in written and "note \\x1b]8;;http://x\\x1b\\ \\x85" in written

    def test_rich_tracebacks_lay_escaped_text_out_whole(self):
        # Every control of the message and the note is written four columns wide; the lines that rich
        # lays out at 120 columns still hold each character, and the exception is left as it was.
        stream = io.StringIO()
        handler = TextRichHandler(console=Console(file=stream, width=120), rich_tracebacks=True)
        message = "peer \x1b[2J \x9b2K \x07 " + "the ledger holds account " * 8 + "4242 END"
        note = "note \x1b]52;c;aGk=\x07 \x85 " + "n" * 150 + " NOTE END"
        error = ValueError(message)
        error.add_note(note)
        try:
            raise error
        except ValueError:
            handler.handle(make_record("failed", exc_info=sys.exc_info()))
        written = stream.getvalue()
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x80-\x9f]", written), written
        assert all(len(line) <= 120 for line in written.splitlines())
        flat = re.sub(r"\s+", "", written)
        for text in (message, note):
            assert re.sub(r"\s+", "", text.encode("unicode_escape").decode()) in flat
        assert error.args == (message,) and error.__notes__ == [note]

    @pytest.mark.parametrize("make_handler, fmt, row_end", [
        (lambda stream: TextRichHandler(console=Console(file=stream, width=70)), "%(message)s", "test_logging.py:1"),
        (SimpleRichHandler, "%(asctime)s %(message)s", " END"),
    ], ids=["text", "simple"])
    def test_what_rich_adds_is_written_escaped_and_whole(self, make_handler, fmt, row_end):
        # The date format reaches the time column (text mode) and the line's start (simple) as written,
        # its controls laid out 0 columns wide; escaped, they widen the row, which is wrapped, not cut.
        stream = io.StringIO()
        handler = make_handler(stream)
        handler.setFormatter(logging.Formatter(fmt, "\x1b[2J%Y\x9b1G"))
        handler.handle(make_record("m" * 40 + " END"))
        written = stream.getvalue()
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x80-\x9f]", written), written
        assert "\\x1b[2J" in written and "\\x9b1G" in written and row_end in written and " END" in written

    def test_text_handler_failure_is_handled(self, monkeypatch, capsys):
        handler = TextRichHandler()
        errors = []
        monkeypatch.setattr(handler, "handleError", lambda record: errors.append(record))
        record = make_record("%d")
        record.args = ("x",)
        handler.handle(record)
        assert errors == [record] and record.msg == "%d"


class TestOddConsole:
    """A console whose render yields what is no segment costs its record, never the process."""

    SCRIPT = r"""
        import io, json, logging, sys
        from rich.console import Console
        from rich.segment import Segment
        from vexa_core.logging import SimpleRichHandler, TextRichHandler

        class OddConsole(Console):
            odd = None

            def render(self, renderable, options=None):
                yield from super().render(renderable, options)
                if self.odd is not None:
                    yield self.odd

        odds = [("text", None), "text", object(), tuple.__new__(Segment, ("text",)), ("\x1b[2J", None, None)]
        results = []
        for mode in ("text", "simple"):
            for odd in odds:
                stream = io.StringIO()
                console = OddConsole(file=stream, width=100)
                handler = TextRichHandler(console=console) if mode == "text" else SimpleRichHandler(stream)
                handler.console = console
                errors = []
                handler.handleError = lambda record: errors.append(type(sys.exception()).__name__)
                console.odd = odd
                handler.handle(logging.LogRecord("odd", 20, __file__, 1, "first", None, None))
                console.odd = None
                handler.handle(logging.LogRecord("odd", 20, __file__, 1, "second", None, None))
                results.append([mode, type(odd).__name__, errors, stream.getvalue()])
        print(json.dumps(results))
    """

    def test_costs_the_record(self, run_script):
        results = json.loads(run_script(self.SCRIPT).stdout)
        assert len(results) == 10
        for mode, odd, errors, written in results:
            assert "second" in written and "\x1b" not in written, (mode, odd, written)
            if (mode, odd) == ("simple", "tuple") and "\\x1b[2J" in written:
                continue  # rich writes a plain three-item tuple as a segment: the record is printed
            assert len(errors) == 1 and "first" not in written, (mode, odd, errors, written)


class TestLogReaderGone:
    """When the reader of the log's stream goes away (a log shipper ends, `app 2>&1 | head`), the records
    written after cost themselves alone: no SystemExit, no stream of the process pointed elsewhere."""

    SCRIPT = r"""
        import os, sys
        from vexa_core.logging import LoggerManager
        log = LoggerManager().get_logger("app")
        app = sys.stderr if os.environ["LOG_FORMAT"] == "text" else sys.stdout
        log.info("first")
        sys.stdin.readline()  # the log's reader has gone
        try:
            for i in range(40):
                log.info("record %d", i)
                print(f"app line {i}", file=app, flush=True)
        except BaseException as e:
            print("raised", type(e).__name__, file=app, flush=True)
            raise
        print("console quiet:", getattr(LoggerManager()._handlers[0], "console", None) is not None
              and LoggerManager()._handlers[0].console.quiet, file=app, flush=True)
    """

    @pytest.mark.parametrize("mode", ["text", "simple", "json"])
    def test_every_application_line_written(self, tmp_path, mode):
        script = tmp_path / "app.py"
        script.write_text(textwrap.dedent(self.SCRIPT))
        env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "COLUMNS")} | {"LOG_FORMAT": mode}
        process = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        log, app = (process.stdout, process.stderr) if mode == "text" else (process.stderr, process.stdout)
        try:
            assert b"first" in log.readline()
            log.close()
            out, err = process.communicate(b"go\n", timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        written = (err if mode == "text" else out).decode()
        assert process.returncode == 0, written
        assert "raised" not in written
        assert [line for line in written.splitlines() if line.startswith("app line")] == [
            f"app line {i}" for i in range(40)]
        assert "console quiet: False" in written
        if mode == "text":
            # Reported once, by the record that met the break; the records after it are dropped quietly.
            assert written.count("--- Logging error ---") == 1 and written.count("BrokenPipeError") == 1
            assert "Message: 'record %d'\nArguments: (0,)\n" in written


class TestNoDeadlock:
    SCRIPT = r"""
        import gc, logging, sys
        from vexa_core.logging import LoggerManager
        manager = LoggerManager()
        log = manager.get_logger("vexa.final")
        manager.register_global_json_field("service", lambda: "api")

        class Noisy:
            def __del__(self):
                LoggerManager().get_logger("vexa.final").warning("from a finalizer")
                LoggerManager().get_logger("vexa.final.new").warning("new name from a finalizer")

        held = [Noisy()]

        class Dropping(logging.Handler):
            def setFormatter(self, fmt):
                super().setFormatter(fmt)
                held.clear()  # the finalizer runs while add_handler holds the manager's lock

            def addFilter(self, log_filter):
                super().addFilter(log_filter)
                gc.collect()  # and here while add_filter holds it

            def emit(self, record):
                pass

        manager.add_handler(Dropping())
        cycle = [Noisy()]
        cycle.append(cycle)
        del cycle
        manager.add_filter(lambda record: True)
        log.info("after")
    """

    def test_finalizer_logs_while_the_lock_is_held(self, run_script):
        result = run_script(self.SCRIPT, env={"LOG_FORMAT": "json"})
        lines = [json.loads(line) for line in result.stderr.splitlines()]
        assert [(r["name"], r["message"], r["service"]) for r in lines] == [
            ("vexa.final", "from a finalizer", "api"),
            ("vexa.final.new", "new name from a finalizer", "api"),
            ("vexa.final", "from a finalizer", "api"),
            ("vexa.final.new", "new name from a finalizer", "api"),
            ("vexa.final", "after", "api"),
        ]


class TestGetLoggerCost:
    SCRIPT = r"""
        import time
        from vexa_core.logging import LoggerManager
        manager = LoggerManager()

        def cost(first):
            start = time.perf_counter()
            for i in range(first, first + 500):
                manager.get_logger(f"bench.name{i}")
            return time.perf_counter() - start

        early = min(cost(1000 + 500 * k) for k in range(3))
        for first in range(2500, 49000, 500):
            cost(first)
        late = min(cost(49500 + 500 * k) for k in range(3))
        print(late / early)
    """

    def test_new_names_cost_the_same_after_fifty_thousand(self, run_script):
        ratio = float(run_script(self.SCRIPT).stdout)
        assert ratio < 4, ratio
