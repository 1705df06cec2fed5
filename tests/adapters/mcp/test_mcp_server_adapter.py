"""The MCP server adapter between a real upstream MCP server and a real MCP client, all on loopback ports."""

import asyncio
import base64
import collections
import contextlib
import errno
import inspect
import io
import itertools
import json
import logging
import os
import random
import re
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import urllib.parse
from typing import Any

import anyio
import httpx
import pydantic
import pytest
import uvicorn
from pythonjsonlogger.json import JsonFormatter
from rich.console import Console
from rich.logging import RichHandler
from mcp import ClientSession
from mcp.shared.exceptions import McpError
from mcp.client.streamable_http import streamable_http_client
from mcp import types
from mcp.server.fastmcp import Context, FastMCP
from mcp.server.lowlevel import Server
from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
from mcp.types import CallToolResult, ImageContent, TextContent
from sse_starlette.sse import AppStatus
from starlette.applications import Starlette
from starlette.responses import Response
from starlette.routing import Route

import vexa_core.adapters.mcp._redaction as redaction
import vexa_core.adapters.mcp.mcp_server_adapter as adapter_module
from vexa_core.constants import LogMode
from vexa_core.logging import DEFAULT_DATE_FORMAT, LOG_FORMAT_MAP, AppJSONFormatter
from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig, UpstreamToolError

WAIT = 60  # seconds: the bound of every wait on a server or a call (generous for a loaded machine)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerThread:
    """Serves an ASGI app on a background thread with its own event loop; stops it on exit."""

    def __init__(self, app):
        self.port = free_port()
        self.server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=self.port, log_level="warning"))
        self.thread = threading.Thread(target=self.server.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + WAIT
        while not self.server.started:
            if not self.thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("upstream server did not start")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.server.should_exit = True
        self.thread.join(WAIT)


class Upstream:
    def __init__(self):
        self.sessions = []  # the server session of every call of `lookup_records`, in call order
        self.peers = []  # the client address of every call of `lookup_records`, in call order
        mcp = FastMCP("upstream")

        @mcp.tool()
        def lookup_records(text: str, max_results: int, ctx: Context) -> str:
            """Finds records."""
            self.sessions.append(ctx.session)
            self.peers.append(ctx.request_context.request.client)
            return f"{text}:{max_results}"

        @mcp.tool()
        def record_args(a: str, b: int = 0, c: list[str] | None = None) -> dict:
            """Returns the arguments it got."""
            return {"a": a, "b": b, "c": c}

        @mcp.tool()
        def ping():
            """Answers without arguments."""
            return "pong"

        @mcp.tool()
        def failing(texts: list[str]):
            """Returns an error result made of the given texts, with an image between them."""
            content = [TextContent(type="text", text=t) for t in texts]
            content.insert(1, ImageContent(type="image", data="AA==", mimeType="image/png"))
            return CallToolResult(content=content, isError=True)

        @mcp.tool()
        def failing_silently():
            """Returns an error result without text."""
            return CallToolResult(content=[], isError=True)

        self.stalls = []  # one item per call of `stall` that has begun

        @mcp.tool()
        async def stall() -> str:
            """Answers after WAIT seconds."""
            self.stalls.append(None)
            await anyio.sleep(WAIT)
            return "late"

        self.mcp = mcp


@pytest.fixture(scope="module")
def upstream():
    upstream = Upstream()
    with ServerThread(upstream.mcp.streamable_http_app()) as server:
        upstream.url = f"http://127.0.0.1:{server.port}/mcp"
        yield upstream


@pytest.fixture
def anyio_backend():
    return "asyncio"


@contextlib.asynccontextmanager
async def client_session(url):
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session


async def wait_listening(port, task):
    deadline = time.monotonic() + WAIT
    while True:
        if task.done():
            task.result()
            raise RuntimeError("serve() ended before listening")
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.02)
            continue
        writer.close()
        await writer.wait_closed()
        return


@contextlib.asynccontextmanager
async def serving(adapter):
    """Runs `adapter.serve` as a task of the running loop (the main thread's), yields its URL, then cancels it."""
    port = free_port()
    task = asyncio.create_task(adapter.serve(host="127.0.0.1", port=port))
    try:
        await wait_listening(port, task)
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            async with asyncio.timeout(WAIT):
                await task


FIND = {"term": "text", "limit": "max_results"}


def route(name, upstream_tool, mapping=None, **fields):
    return MCPToolAdapterConfig(name=name, upstream_tool=upstream_tool, description=f"The {name} tool.",
                                input_mapping=mapping or {}, **fields)


def text_of(result):
    return "\n".join(item.text for item in result.content if isinstance(item, TextContent))


def result_of(*items, is_error=False):
    return CallToolResult(content=list(items), isError=is_error)


def text(value):
    return TextContent(type="text", text=value)


IMAGE = ImageContent(type="image", data="AA==", mimeType="image/png")


class Err:
    def __init__(self, kind, message):
        self.kind, self.message = kind, message


class TestUpstreamToolError:
    @pytest.mark.parametrize("upstream_tool, expected", [
        ("lookup_records", "Upstream tool 'lookup_records' failed: timed out"),
        ("it's", "Upstream tool \"it's\" failed: timed out"),
    ])
    def test_text_and_attributes(self, upstream_tool, expected):
        error = UpstreamToolError("find", upstream_tool, "timed out")
        assert isinstance(error, Exception)
        assert str(error) == expected and error.args == (expected,)
        assert (error.tool_name, error.upstream_tool, error.message) == ("find", upstream_tool, "timed out")
        assert error.__cause__ is None

    def test_cause_is_chained_as_by_raise_from(self):
        cause = ConnectionRefusedError("refused")
        error = UpstreamToolError("find", "lookup_records", "refused", cause=cause)
        assert error.__cause__ is cause and error.__suppress_context__

    def test_message_of_another_type_is_stored_unchanged(self):
        error = UpstreamToolError("find", "lookup_records", 404)
        assert str(error) == "Upstream tool 'lookup_records' failed: 404" and error.message == 404


class TripleItems(dict):
    """Arguments whose items() entries are not pairs."""

    def items(self):
        return [(key, value, None) for key, value in super().items()]


class TestConfig:
    def test_defaults(self):
        config = MCPToolAdapterConfig(name="a", upstream_tool="b", description="c")
        other = MCPToolAdapterConfig(name="a", upstream_tool="b", description="c")
        assert config.input_mapping == {} and config.input_mapping is not other.input_mapping
        result = result_of(text("one"), text("two"))
        assert config.transport_output_func(result) == MCPToolAdapterConfig.default_transform_output(result)
        assert list(MCPToolAdapterConfig.model_fields) == [
            "name", "upstream_tool", "description", "input_mapping", "transport_output_func"]

    @pytest.mark.parametrize("fields", [
        {"upstream_tool": "b", "description": "c"},
        {"name": "a", "upstream_tool": "b", "description": "c", "transport_output_func": 3},
        {"name": "a", "upstream_tool": "b", "description": "c", "input_mapping": "x"},
        {"name": 1, "upstream_tool": "b", "description": "c"},
    ])
    def test_invalid_fields(self, fields):
        with pytest.raises(pydantic.ValidationError):
            MCPToolAdapterConfig(**fields)

    @pytest.mark.parametrize("mapping, exposed, expected", [
        (FIND, {"limit": 5, "term": "x", "extra": 1}, {"max_results": 5, "text": "x"}),
        ({"a": "q", "b": "q"}, {"b": 1, "a": 2}, {"q": 2}),
        ({}, {"a": 1}, {}),
        ({}, None, {}),
        (FIND, {"term": "x"}, Err(KeyError, "Missing required parameter 'limit'")),
        ({"it's": "x"}, {}, Err(KeyError, "Missing required parameter \"it's\"")),
        ({"a": "q"}, TripleItems(a=1), Err(ValueError, "too many values to unpack (expected 2)")),
    ])
    def test_get_upstream_args(self, mapping, exposed, expected):
        config = route("find", "lookup_records", mapping)
        before = dict(exposed or {})
        if isinstance(expected, Err):
            with pytest.raises(expected.kind) as caught:
                config.get_upstream_args(exposed)
            assert caught.value.args == (expected.message,)
        else:
            got = config.get_upstream_args(exposed)
            assert got == expected and list(got) == list(expected)  # in the call's order
            assert got is not exposed
        assert (exposed or {}) == before and config.input_mapping == mapping

    @pytest.mark.parametrize("items, expected", [
        ([], ""),
        ([IMAGE], ""),
        ([text("first"), IMAGE, text("second")], "first\nsecond"),
    ])
    def test_default_transform_output(self, items, expected):
        assert MCPToolAdapterConfig.default_transform_output(result_of(*items)) == expected


N = 100_000  # the length of the hostile runs: far beyond what a quadratic scan could get through

# Every row's expectation is what the adapter has always written for that text.
REDACTIONS = [
    ("", ""),
    ("no url here", "no url here"),
    ("GET http://agent:s3cr3t@127.0.0.1:8000/mcp?api_key=k3y#frag done", "GET http://***@127.0.0.1:8000/mcp?***#*** done"),
    ("http://127.0.0.1:8000/mcp", "http://127.0.0.1:8000/mcp"),
    ("1http://u:p@h/?q", "1http://***@h/?***"),
    ("12+3a.b://x?y", "12+3a.b://x?***"),
    ("a1http://u:p@h", "a1http://***@h"),
    ("+.-9http://u:p@h/p#f", "+.-9http://***@h/p#***"),
    ("x:// y", "x:// y"),
    ("://x?q", "://x?q"),
    ("'http://a:b@c/?d'", "'http://***@c/?***'"),
    ('"https://h/?k=v"', '"https://h/?***"'),
    ("<https://h/?k=v>", "<https://h/?***>"),
    ("http://a/?x'ftp://u:p@b", "http://a/?***'ftp://***@b"),
    ("http://u:p@h/?q\nnext http://v:w@i/?r", "http://***@h/?***\nnext http://***@i/?***"),
    ("see http://[::1/?q x", "see *** x"),
    ("HTTP://U:P@H/?Q", "http://***@H/?***"),
    ("é http://u:p@h/?q", "é http://***@h/?***"),
    ("éhttp://u:p@h", "éhttp://***@h"),
    ("http://a:b@c/?q\xa0tail", "http://***@c/?***\xa0tail"),
    ("a://b://c?d", "a://b://c?***"),
    ("mailto:x@y?z", "mailto:x@y?z"),
    ("redis://:pw@cache:6379/0", "redis://***@cache:6379/0"),
    ("git+ssh://git@host/repo.git", "git+ssh://***@host/repo.git"),
    # hostile: long runs of scheme characters, with and without a URL after them
    ("a" * N, "a" * N),
    ("a1" * N, "a1" * N),
    ("1a" * N, "1a" * N),
    ("a+." * N, "a+." * N),
    ("9" * N, "9" * N),
    ("a" * N + "://", "a" * N + "://"),
    ("a" * N + ":// x", "a" * N + ":// x"),
    ("a:/" * N, "a:/" * N),
    ("a://" * N, "a://" * N),
    ("a:// " * N, "a:// " * N),
    ("1" * N + "a" * N + "://u:p@h/?q", "1" * N + "a" * N + "://***@h/?***"),
    ("a" * N + " http://u:p@h/?q", "a" * N + " http://***@h/?***"),
    ("a1" * N + "b://u:p@h/?q x" + "c" * N, "a1" * N + "b://***@h/?*** x" + "c" * N),
    ("http://u:p@h/?" + "q" * N, "http://***@h/?***"),
]


def short_id(value):
    text = repr(value)
    return text if len(text) <= 40 else f"{text[:30]}...({len(value)})"


class TestRedaction:
    @pytest.mark.parametrize("text, expected", REDACTIONS, ids=short_id)
    def test_redacted_texts(self, text, expected):
        assert redaction.redact_urls(text) == expected

    def test_random_texts_as_a_url_scan_from_every_position_redacts_them(self):
        # The obvious pattern, tried from every position, on texts short enough for it.
        every_position = re.compile(r"""[A-Za-z][A-Za-z0-9+.\-]*://[^\s'"<>]+""")
        pieces = [*"aZ19+.-:/@?#=[] '\"<>\né", "://", "://", "http", "u:p@"]
        rng = random.Random(25)
        for _ in range(5000):
            text = "".join(rng.choice(pieces) for _ in range(rng.randrange(30)))
            expected = every_position.sub(lambda m: redaction.redact_url(m[0]), text)
            assert redaction.redact_urls(text) == expected, text

    @pytest.mark.anyio
    async def test_a_long_error_text_through_the_adapter(self, monkeypatch, log_records):
        hostile = "1" * N + "a" * N
        monkeypatch.setattr(adapter_module, "streamable_http_client",
                            failing_transport(httpx.ConnectError(f"{hostile}://u:p@h/?q")))
        records = log_records("MCPServerAdapter")
        handler = MCPServerAdapter("http://127.0.0.1:1/mcp", [])._build_tool_handler(
            route("find", "lookup_records", FIND))
        with pytest.raises(UpstreamToolError) as caught:
            await handler(term="x", limit=1)
        assert caught.value.message == f"{hostile}://***@h/?***"
        assert [r.getMessage() for r in records] == [
            "Upstream tool call failed: tool=find upstream=lookup_records "
            f"url=http://127.0.0.1:1/mcp error={hostile}://***@h/?***"]


def failing_transport(exc, calls=None):
    """A stand-in for the client transport whose entry fails with `exc`."""

    @contextlib.asynccontextmanager
    async def connect(url, *, http_client):
        if calls is not None:
            calls.append(url)
        raise exc
        yield

    return connect


@pytest.mark.anyio
class TestToolHandler:
    async def test_signature_from_the_input_mapping(self):
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
        handler = adapter._build_tool_handler(route("find", "lookup_records", FIND))
        kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
        raw = adapter_module._RawArgument
        assert inspect.signature(handler) == inspect.Signature(
            [inspect.Parameter("term", kind, annotation=raw), inspect.Parameter("limit", kind, annotation=raw)])
        assert handler.__annotations__ == {"term": raw, "limit": raw}
        assert handler.__name__ == "find" and handler.__doc__ is None
        assert inspect.iscoroutinefunction(handler)
        empty = adapter._build_tool_handler(route("ping", "ping"))
        assert inspect.signature(empty) == inspect.Signature()

    async def test_a_key_that_cannot_name_a_parameter(self):
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
        with pytest.raises(ValueError):
            adapter._build_tool_handler(route("find", "lookup_records", {"not a name": "x"}))

    async def test_missing_argument_fails_before_any_connection(self, monkeypatch):
        calls = []
        monkeypatch.setattr(adapter_module, "streamable_http_client", failing_transport(AssertionError(), calls))
        handler = MCPServerAdapter("http://127.0.0.1:1/mcp", [])._build_tool_handler(
            route("find", "lookup_records", FIND))
        with pytest.raises(KeyError, match="Missing required parameter 'limit'"):
            await handler(term="x")
        assert calls == []

    @pytest.mark.parametrize("make_error, message", [
        (lambda: ConnectionRefusedError("refused"), "refused"),
        (lambda: TimeoutError("timed out"), "timed out"),
        (lambda: httpx.ReadTimeout("read timed out"), "read timed out"),
        (lambda: ExceptionGroup("transport", [httpx.ConnectError("all attempts failed")]), "all attempts failed"),
        # a failure without a text of its own is named by its type
        (lambda: httpx.ReadTimeout(""), "ReadTimeout"),
        (lambda: ExceptionGroup("transport", [httpx.ReadError("")]), "ReadError"),
        (lambda: ConnectionResetError(), "ConnectionResetError"),
        # an HTTP error status, by its code and standard reason phrase, never by its own text
        (lambda: status_error(401), "HTTP 401 Unauthorized"),
        (lambda: ExceptionGroup("transport", [status_error(500)]), "HTTP 500 Internal Server Error"),
        (lambda: ExceptionGroup("transport", [ExceptionGroup("inner", [status_error(403)])]), "HTTP 403 Forbidden"),
        (lambda: status_error(599), "HTTP 599"),
        # a JSON-RPC error of the upstream, by its message
        (lambda: McpError(types.ErrorData(code=-32601, message="Method not found")), "Method not found"),
        (lambda: ExceptionGroup("transport", [McpError(types.ErrorData(code=1, message="denied"))]), "denied"),
        # what the client's task groups report says what was wrong; of a group, the kinds above come first
        (lambda: ExceptionGroup("transport", [ValueError("bad")]), "bad"),
        (lambda: ExceptionGroup("transport", [httpx.ConnectError("down"), ValueError("bad")]), "down"),
        (lambda: ExceptionGroup("transport", [ValueError("bad"), status_error(401)]), "HTTP 401 Unauthorized"),
        (lambda: ExceptionGroup("a", [ExceptionGroup("b", [anyio.ClosedResourceError()])]),
         "the connection to the upstream closed"),
        (lambda: ExceptionGroup("transport", [anyio.BrokenResourceError()]), "the connection to the upstream closed"),
        (lambda: ExceptionGroup("transport", [UnicodeEncodeError("utf-8", '{"a": "\ud800"}', 7, 8, "surrogates not allowed")]),
         "cannot send the arguments: surrogates not allowed ('\\ud800')"),
        # anything else on its own, and a group holding more than exceptions, passes unchanged
        (lambda: ValueError("bad"), None),
        (lambda: BaseExceptionGroup("transport", [httpx.ConnectError("down"), KeyboardInterrupt()]), None),
    ])
    async def test_transport_failures(self, monkeypatch, log_records, make_error, message):
        error = make_error()
        monkeypatch.setattr(adapter_module, "streamable_http_client", failing_transport(error))
        records = log_records("MCPServerAdapter")
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
        handler = adapter._build_tool_handler(route("find", "lookup_records", FIND))
        with pytest.raises(BaseException) as caught:
            await handler(term="x", limit=1)
        if message is None:
            assert caught.value is error and records == []
            return
        known = error.split((OSError, httpx.TransportError, httpx.HTTPStatusError, McpError))[0] \
            if isinstance(error, ExceptionGroup) else None
        leaf = known or error
        while isinstance(leaf, ExceptionGroup):
            leaf = leaf.exceptions[0]
        assert type(caught.value) is UpstreamToolError
        assert caught.value.__cause__ is leaf and caught.value.message == message
        printed = "".join(traceback.format_exception(caught.value))
        assert not [secret for secret in SECRETS if secret in printed]
        assert str(caught.value) == f"Upstream tool 'lookup_records' failed: {message}"
        assert [(r.levelno, r.getMessage(), r.exc_info) for r in records] == [
            (logging.WARNING, "Upstream tool call failed: tool=find upstream=lookup_records "
                              f"url=http://127.0.0.1:1/mcp error={message}", None)]


def status_error(status):
    """The error the HTTP client raises for a response with `status`; its text holds the full URL."""
    request = httpx.Request("POST", "http://agent:s3cr3t@127.0.0.1:1/mcp?api_key=k3y")
    response = httpx.Response(status, request=request)
    return httpx.HTTPStatusError(f"Error {status} for url '{request.url}'", request=request, response=response)


class MisbehavingUpstream:
    """A loopback HTTP endpoint that reads each request and then answers it with `status` (and a reason
    phrase of its own), with the raw answer given as bytes or made by a function of the request line, the
    body and the upstream itself, never answers it ("silent"), or resets the connection ("reset")."""

    def __init__(self, mode):
        self.mode, self.stop = mode, threading.Event()
        upstream = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                length = 0
                request_line = self.rfile.readline().decode("latin-1")
                while (line := self.rfile.readline()) not in (b"\r\n", b""):
                    name, _, value = line.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                body = self.rfile.read(length)
                if callable(upstream.mode):
                    self.wfile.write(upstream.mode(request_line, body, upstream))
                elif isinstance(upstream.mode, bytes):
                    self.wfile.write(upstream.mode)
                elif upstream.mode == "silent":
                    upstream.stop.wait(WAIT)
                elif upstream.mode == "reset":
                    # Closed at once with a zero linger time, the connection ends with a reset.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                else:
                    self.wfile.write(f"HTTP/1.1 {upstream.mode} Says The Upstream\r\ncontent-length: 0\r\n"
                                     "connection: close\r\n\r\n".encode())

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://agent:s3cr3t@127.0.0.1:{self.server.server_address[1]}/mcp?api_key=k3y"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()


SECRETS = ("agent", "s3cr3t", "k3y")


def opened_then_not_found(body):
    """Answers the opening request of a session, then 404 to every later one."""
    request = json.loads(body)
    if request.get("method") != "initialize":
        return b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
    return opening_answer(request, "forgetful")


@pytest.mark.anyio
class TestMisbehavingUpstream:
    @pytest.mark.parametrize("mode, cause, message", [
        ("silent", httpx.ReadTimeout, "ReadTimeout"),
        ("reset", httpx.ReadError, "ReadError"),
        (401, httpx.HTTPStatusError, "HTTP 401 Unauthorized"),
        (403, httpx.HTTPStatusError, "HTTP 403 Forbidden"),
        (500, httpx.HTTPStatusError, "HTTP 500 Internal Server Error"),
        (503, httpx.HTTPStatusError, "HTTP 503 Service Unavailable"),
    ])
    async def test_failure_says_what_failed(self, monkeypatch, log_records, mode, cause, message):
        monkeypatch.setattr(adapter_module, "MCP_DEFAULT_TIMEOUT", 0.5)
        monkeypatch.setattr(adapter_module, "MCP_DEFAULT_SSE_READ_TIMEOUT", 0.5)
        records = {name: log_records(name) for name in ("MCPServerAdapter", "httpx", "mcp.client.streamable_http")}
        with MisbehavingUpstream(mode) as upstream:
            handler = MCPServerAdapter(upstream.url, [])._build_tool_handler(route("find", "lookup_records", FIND))
            with pytest.raises(UpstreamToolError) as caught:
                async with asyncio.timeout(WAIT):
                    await handler(term="x", limit=1)
        error = caught.value
        assert str(error) == f"Upstream tool 'lookup_records' failed: {message}" and error.message == message
        assert type(error.__cause__) is cause
        if cause is httpx.HTTPStatusError:
            assert error.__cause__.response.status_code == mode
        port = upstream.server.server_address[1]
        [warning] = [r for r in records["MCPServerAdapter"] if r.levelno >= logging.WARNING]
        assert warning.getMessage() == ("Upstream tool call failed: tool=find upstream=lookup_records "
                                        f"url=http://***@127.0.0.1:{port}/mcp?*** error={message}")
        every_record = [r for logged in records.values() for r in logged]
        assert all(r.exc_info is None for r in every_record)
        assert not [r for r in every_record for secret in SECRETS if secret in r.getMessage()]

    async def test_a_printed_status_failure_holds_no_credential(self):
        with MisbehavingUpstream(401) as upstream:
            handler = MCPServerAdapter(upstream.url, [])._build_tool_handler(route("find", "lookup_records", FIND))
            with pytest.raises(UpstreamToolError) as caught:
                async with asyncio.timeout(WAIT):
                    await handler(term="x", limit=1)
        printed = "".join(traceback.format_exception(caught.value))
        assert not [secret for secret in SECRETS if secret in printed]
        cause = caught.value.__cause__
        assert type(cause) is httpx.HTTPStatusError and cause.response.status_code == 401
        assert cause.request is cause.response.request and cause.request.method == "POST"
        port = upstream.server.server_address[1]
        assert f"for url 'http://***@127.0.0.1:{port}/mcp?***'" in str(cause) and str(cause) in printed

    async def test_the_exception_the_caller_handles_stays_its_own(self):
        # The call's failures chain to it, but it is the caller's: its texts are not rewritten.
        with MisbehavingUpstream(401) as upstream:
            handler = MCPServerAdapter(upstream.url, [])._build_tool_handler(route("find", "lookup_records", FIND))
            own = f"retrying {upstream.url} after http://me:pw@elsewhere/x?k=v"
            try:
                raise ValueError(own)
            except ValueError as handled:
                kept = handled
                with pytest.raises(UpstreamToolError) as caught:
                    async with asyncio.timeout(WAIT):
                        await handler(term="x", limit=1)
        assert kept.args == (own,)
        assert not [secret for secret in SECRETS if secret in str(caught.value.__cause__)]

    @pytest.mark.parametrize("mode, message", [
        (404, "HTTP 404 Not Found"),
        (lambda request_line, body, upstream: opened_then_not_found(body), "Session terminated"),
    ], ids=["opening request", "after the opening"])
    async def test_a_404(self, log_records, mode, message):
        # The MCP client reports a 404 as the end of the session: before one is open, the path is wrong.
        records = log_records("MCPServerAdapter")
        with MisbehavingUpstream(mode) as upstream:
            handler = MCPServerAdapter(upstream.url, [])._build_tool_handler(route("find", "lookup_records", FIND))
            with pytest.raises(UpstreamToolError) as caught:
                async with asyncio.timeout(WAIT):
                    await handler(term="x", limit=1)
        assert str(caught.value) == f"Upstream tool 'lookup_records' failed: {message}"
        assert type(caught.value.__cause__) is McpError
        [warning] = records
        assert warning.getMessage().endswith(f"error={message}")

    @pytest.mark.parametrize("status, reason", [(401, "Unauthorized"), (404, "Not Found")])
    async def test_the_client_of_the_adapter_sees_the_status(self, log_records, status, reason):
        with MisbehavingUpstream(status) as upstream:
            async with serving(MCPServerAdapter(upstream.url, [route("find", "lookup_records", FIND)])) as url:
                async with client_session(url) as session:
                    async with asyncio.timeout(WAIT):
                        result = await session.call_tool("find", {"term": "x", "limit": 1})
        assert result.isError
        assert text_of(result).endswith(f"Upstream tool 'lookup_records' failed: HTTP {status} {reason}")
        assert not [secret for secret in SECRETS if secret in text_of(result)]


@pytest.mark.anyio
class TestThroughTheAdapter:
    ROUTES = staticmethod(lambda: [
        route("find", "lookup_records", FIND),
        route("record", "record_args", {"alpha": "a", "beta": "b", "gamma": "c"}),
        route("ping", "ping"),
    ])

    async def test_lists_routes_under_their_names_and_parameters(self, upstream):
        async with serving(MCPServerAdapter(upstream.url, self.ROUTES())) as url:
            async with client_session(url) as session:
                tools = (await session.list_tools()).tools
        assert [(t.name, t.description) for t in tools] == [
            ("find", "The find tool."), ("record", "The record tool."), ("ping", "The ping tool.")]
        schemas = {t.name: t.inputSchema for t in tools}
        assert list(schemas["find"]["properties"]) == ["term", "limit"]
        assert schemas["find"]["required"] == ["term", "limit"]
        assert list(schemas["record"]["properties"]) == ["alpha", "beta", "gamma"]
        assert schemas["ping"].get("properties", {}) == {}

    async def test_calls_map_arguments_and_transform_output(self, upstream):
        upper = route("shout", "lookup_records", FIND, transport_output_func=lambda r: {"said": text_of(r).upper()})
        async with serving(MCPServerAdapter(upstream.url, self.ROUTES() + [upper])) as url:
            async with client_session(url) as session:
                found = await session.call_tool("find", {"term": "x", "limit": 3})
                recorded = await session.call_tool("record", {"alpha": "A", "beta": 2, "gamma": ["g"]})
                pinged = await session.call_tool("ping", {})
                shouted = await session.call_tool("shout", {"term": "hi", "limit": 1})
                missing = await session.call_tool("find", {"term": "x"})
        assert not found.isError and text_of(found) == "x:3"
        assert json.loads(text_of(recorded)) == {"a": "A", "b": 2, "c": ["g"]}
        assert text_of(pinged) == "pong"
        assert json.loads(text_of(shouted)) == {"said": "HI:1"}
        assert missing.isError

    async def test_every_call_has_its_own_client_connection_and_session(self, upstream, monkeypatch):
        clients, contexts_made = [], []
        real_create_ssl_context = httpx.create_ssl_context

        def create_ssl_context(*args, **kwargs):
            contexts_made.append(real_create_ssl_context(*args, **kwargs))
            return contexts_made[-1]

        def connect(url, *, http_client):
            clients.append(http_client)
            return streamable_http_client(url, http_client=http_client)

        monkeypatch.setattr(adapter_module, "_UPSTREAM_SSL_CONTEXT", None)
        monkeypatch.setattr(httpx, "create_ssl_context", create_ssl_context)
        monkeypatch.setattr(adapter_module, "streamable_http_client", connect)
        handler = MCPServerAdapter(upstream.url, [])._build_tool_handler(route("find", "lookup_records", FIND))
        before = len(upstream.sessions)
        async with asyncio.timeout(WAIT):
            assert await handler(term="a", limit=1) == "a:1"
            assert await handler(term="b", limit=2) == "b:2"
        first, second = upstream.sessions[before:]
        assert first is not second
        assert upstream.peers[before] != upstream.peers[before + 1]
        assert clients[0] is not clients[1] and all(client.is_closed for client in clients)
        assert all(client.timeout == httpx.Timeout(30.0, read=300.0) for client in clients)
        assert len(contexts_made) == 1 and adapter_module._UPSTREAM_SSL_CONTEXT is contexts_made[0]

    async def test_error_results(self, upstream):
        transformed = []
        configs = [route("fail", "failing", {"texts": "texts"}, transport_output_func=transformed.append),
                   route("fail_silently", "failing_silently", transport_output_func=transformed.append)]
        adapter = MCPServerAdapter(upstream.url, configs)
        async with asyncio.timeout(WAIT):
            with pytest.raises(UpstreamToolError) as caught:
                await adapter._build_tool_handler(configs[0])(texts=["first", "second"])
            assert caught.value.message == "first\nsecond" and caught.value.__cause__ is None
            assert caught.value.tool_name == "fail" and caught.value.upstream_tool == "failing"
            with pytest.raises(UpstreamToolError, match="failed: Unknown error"):
                await adapter._build_tool_handler(configs[1])()
            async with serving(adapter) as url:
                async with client_session(url) as session:
                    result = await session.call_tool("fail", {"texts": ["first", "second"]})
        assert result.isError and "Upstream tool 'failing' failed: first\nsecond" in text_of(result)
        assert transformed == []

    async def test_upstream_down_is_a_tool_error_with_the_url_redacted(self, log_records):
        port = free_port()
        secret_url = f"http://agent:s3cr3t@127.0.0.1:{port}/mcp?api_key=k3y"
        records = log_records("MCPServerAdapter")
        adapter = MCPServerAdapter(secret_url, [route("find", "lookup_records", FIND)])
        async with serving(adapter) as url:
            async with client_session(url) as session:
                async with asyncio.timeout(WAIT):
                    result = await session.call_tool("find", {"term": "x", "limit": 1})
                    assert [t.name for t in (await session.list_tools()).tools] == ["find"]  # session still up
        assert result.isError and "Upstream tool 'lookup_records' failed: " in text_of(result)
        [record] = [r for r in records if r.levelno == logging.WARNING]
        assert record.getMessage().startswith(
            "Upstream tool call failed: tool=find upstream=lookup_records "
            f"url=http://***@127.0.0.1:{port}/mcp?*** error=")
        for secret in ("agent", "s3cr3t", "k3y"):
            assert secret not in text_of(result)
            assert all(secret not in r.getMessage() for r in records)

    async def test_credentials_stay_out_of_the_client_logs(self, upstream, log_records):
        secret_url = upstream.url.replace("http://", "http://agent:s3cr3t@") + "?api_key=k3y"
        records = log_records("httpx")
        records_of_transport = log_records("mcp.client.streamable_http")
        loggers = [logging.getLogger("httpx"), logging.getLogger("mcp.client.streamable_http")]
        levels = [logger.level for logger in loggers]
        loggers[0].setLevel(logging.INFO)
        loggers[1].setLevel(logging.DEBUG)
        try:
            handler = MCPServerAdapter(secret_url, [])._build_tool_handler(route("find", "lookup_records", FIND))
            async with asyncio.timeout(WAIT):
                assert await handler(term="x", limit=1) == "x:1"  # the upstream still gets what it needs
            loggers[0].info("outside %s", "http://u:pw@example.invalid/?q=1")
        finally:
            for logger, level in zip(loggers, levels):
                logger.setLevel(level)
        messages = [r.getMessage() for r in records + records_of_transport]
        address = upstream.url.removeprefix("http://").removesuffix("/mcp")
        assert any(f"POST http://***@{address}/mcp?*** " in m for m in messages)
        assert any(f"http://***@{address}/mcp?***" in r.getMessage() for r in records_of_transport)
        assert not [m for m in messages for s in ("agent", "s3cr3t", "k3y") if s in m]
        # The client's records outside an upstream call are left alone.
        assert records[-1].getMessage() == "outside http://u:pw@example.invalid/?q=1"

    async def test_hundred_concurrent_calls(self, upstream):
        async with serving(MCPServerAdapter(upstream.url, self.ROUTES())) as url:
            async with client_session(url) as session:
                async with asyncio.timeout(60):
                    results = await asyncio.gather(
                        *(session.call_tool("find", {"term": f"t{i}", "limit": i}) for i in range(100)))
        assert [text_of(r) for r in results] == [f"t{i}:{i}" for i in range(100)]

    async def test_requests_for_another_host_are_refused(self, upstream):
        async with serving(MCPServerAdapter(upstream.url, [])) as url:
            async with httpx.AsyncClient(timeout=WAIT) as client:
                response = await client.post(url, headers={"Host": "rebound.example:80",
                                                           "Accept": "application/json, text/event-stream"},
                                             json={"jsonrpc": "2.0", "id": 1, "method": "ping"})
        assert response.status_code == 421


def session_app(server, path="/mcp", redirect=None):
    """Serves the low-level `server` at `path`; with `redirect`, "/mcp" answers 307 with the location that
    `redirect` makes of the query as it came."""
    manager = StreamableHTTPSessionManager(server, json_response=True, stateless=True)

    async def endpoint(scope, receive, send):
        await manager.handle_request(scope, receive, send)

    async def redirecting(request):
        return Response(status_code=307, headers={"location": redirect(request.url.query)})

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with manager.run():
            yield

    routes = [Route(path, endpoint=SessionEndpoint(endpoint))]
    if redirect:
        routes.insert(0, Route("/mcp", endpoint=redirecting, methods=["GET", "POST", "DELETE"]))
    return Starlette(routes=routes, lifespan=lifespan)


def echo_server(name="echo"):
    server = Server(name)

    @server.list_tools()
    async def list_tools():
        return [types.Tool(name="echo", inputSchema={"type": "object"})]

    return server


def echo_app(path, redirect=None):
    """An upstream whose tool `echo` answers with the JSON text of the arguments it received, untouched by
    any validation, served at `path`: "/mcp" answers there, "/mcp/" redirects "/mcp" to itself."""
    server = echo_server()

    @server.call_tool(validate_input=False)
    async def call_tool(name, arguments):
        return [text(json.dumps(arguments))]

    return session_app(server, path, redirect)


class SessionEndpoint:
    """An ASGI callable that the router hands the request as it came (not as a request object)."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        await self.app(scope, receive, send)


@pytest.fixture(scope="module")
def echo_upstream():
    with ServerThread(echo_app("/mcp")) as server:
        yield f"http://127.0.0.1:{server.port}/mcp"


@pytest.fixture(scope="module")
def redirecting_upstream():
    with ServerThread(echo_app("/mcp/")) as server:
        yield f"http://127.0.0.1:{server.port}/mcp"


# Each value beside the same value as JSON text: the text must reach the upstream as text.
SENT_ARGUMENTS = {
    "null_text": "null", "null": None,
    "list_text": "[1, 2]", "list": [1, 2],
    "object_text": '{"a": 1}', "object": {"a": 1},
    "number_text": "1.5", "number": 1.5, "integer": 7,
    "true_text": "true", "true": True,
    "quoted_text": '"hello"', "empty_text": "", "plain_text": "null pointer",
    "nested": [{"a": "[1]"}, "null"],
}


@pytest.mark.anyio
class TestArgumentsAsSent:
    ROUTE = staticmethod(lambda: route("echo", "echo", {name: name for name in SENT_ARGUMENTS}))

    async def test_reach_the_upstream_as_the_client_sent_them(self, echo_upstream):
        async with serving(MCPServerAdapter(echo_upstream, [self.ROUTE()])) as url:
            async with client_session(url) as session, client_session(echo_upstream) as direct:
                async with asyncio.timeout(WAIT):
                    through = await session.call_tool("echo", SENT_ARGUMENTS)
                    directly = await direct.call_tool("echo", SENT_ARGUMENTS)
        assert not through.isError, text_of(through)
        assert json.loads(text_of(through)) == json.loads(text_of(directly)) == SENT_ARGUMENTS

    async def test_the_advertised_schema_is_that_of_any_value(self):
        def echo(null_text: Any, null: Any): ...

        expected_server = FastMCP("expected")
        expected_server.tool(name="echo", description="The echo tool.")(echo)
        server = FastMCP("adapter")
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [route("echo", "echo", {"null_text": "a", "null": "b"})])
        adapter._register_tools(server)
        [expected], [advertised] = await expected_server.list_tools(), await server.list_tools()
        assert advertised.inputSchema == expected.inputSchema
        assert advertised.inputSchema["properties"] == {"null_text": {"title": "Null Text"}, "null": {"title": "Null"}}


def secret_url(base, userinfo, query, fragment=""):
    url = base.replace("http://", f"http://{userinfo}@") + f"?{query}"
    return url + f"#{fragment}" if fragment else url


# The words of each secret that must show nowhere: around the character that ends the URL pattern's match.
SECRET_WORDS = ("alic3", "Pw0rd", "Xy9Z", "T0ken", "Va1ue", "K3yy", "Zz9q", "Fr4g")


def secret_url_with(character, base):
    return secret_url(base, f"alic3:Pw0rd{character}Xy9Z", f"token=T0ken{character}Va1ue&api_key=K3yy{character}Zz9q",
                      f"Fr4g{character}")


@pytest.fixture
def every_record():
    """Records every log record that reaches the root logger's handlers from this thread (the client
    and the adapter; the upstreams run on threads of their own), with the client's loggers at DEBUG."""
    records = []
    handler = logging.Handler(logging.DEBUG)
    thread = threading.get_ident()
    handler.emit = lambda record: record.thread == thread and records.append(record)
    root = logging.getLogger()
    loggers = [root, *(logging.getLogger(name) for name in ("httpx", "httpcore", "mcp", "client"))]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.DEBUG)
    root.addHandler(handler)
    yield records
    root.removeHandler(handler)
    for logger, level in zip(loggers, levels):
        logger.setLevel(level)


def leaked(*texts):
    return [(word, t) for t in texts for word in SECRET_WORDS if word in t]


def formatted(records):
    formatter = logging.Formatter("%(name)s %(message)s")
    return [formatter.format(r) for r in records]


CHARACTERS = ["'", '"', "<>", " ", "'\"<> "]


class AppRecord(logging.LogRecord):
    """A record class of the application's own, installed as the factory."""


class ChainingFactory:
    """A record factory that makes each record with the factory it found in place when installed, as
    logging instrumentations do; counts how deep its calls nest in one thread (the upstreams make records
    on threads of their own at the same time) and keeps what it made."""

    def __init__(self):
        self.records, self.deepest, self.installed = [], 0, False
        self.nesting = threading.local()

    def install(self):
        previous = logging.getLogRecordFactory()

        def factory(*args, **kwargs):
            depth = getattr(self.nesting, "depth", 0) + 1
            self.nesting.depth = depth
            self.deepest = max(self.deepest, depth)
            try:
                record = previous(*args, **kwargs)
            finally:
                self.nesting.depth = depth - 1
            self.records.append(record)
            return record

        logging.setLogRecordFactory(factory)
        self.installed = True
        return factory


def factory_replacing_app():
    """An upstream whose tool `echo` installs a record class of the application's as the factory before it
    answers, as an application may while a call runs."""
    server = echo_server()

    @server.call_tool(validate_input=False)
    async def call_tool(name, arguments):
        logging.setLogRecordFactory(AppRecord)
        return [text(json.dumps(arguments))]

    return session_app(server)


@pytest.fixture
def own_record_factory():
    """A chaining factory for the test to install; the process's factory is put back afterwards."""
    found = logging.getLogRecordFactory()
    yield ChainingFactory()
    logging.setLogRecordFactory(found)


def nothing(made, found):
    pass


# What the application does to the record factory before the first upstream call, then between it and
# the next one.
FACTORY_SEQUENCES = [
    ("put-back", nothing, lambda made, found: logging.setLogRecordFactory(found)),
    ("instrumentation-removed", lambda made, found: ChainingFactory().install(),
     lambda made, found: logging.setLogRecordFactory(logging.LogRecord)),
    ("record-class-after", nothing, lambda made, found: logging.setLogRecordFactory(AppRecord)),
    ("chaining-after", nothing, lambda made, found: made.install()),
    ("chaining-before-and-after", lambda made, found: ChainingFactory().install(), lambda made, found: made.install()),
]


@pytest.mark.anyio
class TestSecretsOfTheUpstreamURL:
    @pytest.mark.parametrize("character", CHARACTERS)
    async def test_no_log_line_of_a_call_shows_them(self, echo_upstream, every_record, character):
        handler = MCPServerAdapter(secret_url_with(character, echo_upstream), [])._build_tool_handler(
            route("echo", "echo", {"term": "term"}))
        async with asyncio.timeout(WAIT):
            assert json.loads(await handler(term="x")) == {"term": "x"}  # the upstream still gets what it needs
        lines = formatted(every_record)
        address = echo_upstream.removeprefix("http://").removesuffix("/mcp")
        assert any(f"Connecting to StreamableHTTP endpoint: http://***@{address}/mcp?***" in m for m in lines)
        assert any(m.startswith("httpx ") and f"POST http://***@{address}/mcp?***" in m for m in lines)
        assert any(m.startswith("httpcore.http11 ") for m in lines)
        assert leaked(*lines) == []

    @pytest.mark.parametrize("sequence", FACTORY_SEQUENCES, ids=[name for name, _, _ in FACTORY_SEQUENCES])
    async def test_whatever_record_factory_is_in_place(self, echo_upstream, every_record, own_record_factory,
                                                       sequence):
        _, before, after = sequence
        made = own_record_factory
        found = logging.getLogRecordFactory()
        before(made, found)
        handler = MCPServerAdapter(secret_url_with("'", echo_upstream), [])._build_tool_handler(
            route("echo", "echo", {"term": "term"}))
        async with asyncio.timeout(WAIT):
            await handler(term="x")
        after(made, found)
        kind = type(logging.getLogger("app").makeRecord("app", logging.INFO, __file__, 1, "m", (), None))
        every_record.clear()
        made.records.clear()
        async with asyncio.timeout(WAIT):
            assert json.loads(await handler(term="y")) == {"term": "y"}
        lines = formatted(every_record)
        assert any(m.startswith("httpx ") for m in lines) and leaked(*lines) == []
        # The application's factory still makes every record, once, and what it made stays its own.
        assert all(type(r) is kind for r in every_record)
        if made.installed:
            assert made.deepest == 1 and len({id(r) for r in made.records}) == len(made.records)
            assert {id(r) for r in every_record} <= {id(r) for r in made.records}
        # Outside a call, a record is what the application's factory made of it, unredacted.
        record = logging.getLogger("app").makeRecord("app", logging.INFO, __file__, 1, "%s", (secret_url_with(
            "'", echo_upstream),), None)
        assert leaked(record.getMessage()) != []

    def test_the_nesting_count_sees_a_factory_that_reaches_itself(self, own_record_factory):
        # What the test above catches: a factory called again, on the same thread, before it returned.
        made = own_record_factory
        made.install()
        made.install()
        logging.getLogger("app").makeRecord("app", logging.INFO, __file__, 1, "m", (), None)
        assert made.deepest == 2

    async def test_an_instrumentation_that_keeps_its_factory_on_top(self, echo_upstream, every_record,
                                                                   own_record_factory):
        # Before each request it puts a chaining factory of its own over whatever is on top, unless one of
        # its own is on top already; the depth at which an application record is made stays as it was.
        depths = []

        def base(*args, **kwargs):
            frame, depth = sys._getframe(), 0
            while frame:
                frame, depth = frame.f_back, depth + 1
            depths.append(depth)
            return logging.LogRecord(*args, **kwargs)

        def application_record_depth():
            depths.clear()
            logging.getLogger("app").makeRecord("app", logging.INFO, __file__, 1, "m", (), None)
            return depths[0]

        logging.setLogRecordFactory(base)
        installed = []
        handler = MCPServerAdapter(secret_url_with("'", echo_upstream), [])._build_tool_handler(
            route("echo", "echo", {"term": "term"}))
        seen = []
        for request in range(60):
            if logging.getLogRecordFactory() not in installed:
                installed.append(ChainingFactory().install())
            async with asyncio.timeout(WAIT):
                assert json.loads(await handler(term=str(request))) == {"term": str(request)}
            seen.append(application_record_depth())
        assert len(installed) <= 2 and seen[-1] == seen[4]
        lines = formatted(every_record)
        assert len([m for m in lines if m.startswith("httpx ")]) >= 60 and leaked(*lines) == []

    async def test_a_record_factory_replaced_while_a_call_runs(self, every_record, own_record_factory):
        with ServerThread(factory_replacing_app()) as server:
            handler = MCPServerAdapter(secret_url_with("'", f"http://127.0.0.1:{server.port}/mcp"), [])._build_tool_handler(
                route("echo", "echo", {"term": "term"}))
            async with asyncio.timeout(WAIT):
                assert json.loads(await handler(term="x")) == {"term": "x"}
        assert logging.getLogRecordFactory() is AppRecord
        # The lines the application's records make after it replaced the factory: the call's answer, its end.
        lines = formatted(r for r in every_record if type(r) is AppRecord)
        assert [m for m in lines if m.startswith("httpx ") and "POST http://***@" in m]
        assert leaked(*formatted(every_record)) == []

    @pytest.mark.parametrize("character", CHARACTERS)
    async def test_a_redirect_of_the_upstream_shows_them_nowhere(self, redirecting_upstream, every_record,
                                                                 character):
        adapter = MCPServerAdapter(secret_url_with(character, redirecting_upstream),
                                   [route("echo", "echo", {"term": "term"})])
        async with serving(adapter) as url:
            async with client_session(url) as session:
                async with asyncio.timeout(WAIT):
                    result = await session.call_tool("echo", {"term": "x"})
        assert not result.isError and json.loads(text_of(result)) == {"term": "x"}
        lines = formatted(every_record)
        address = redirecting_upstream.removeprefix("http://").removesuffix("/mcp")
        assert [m for m in lines if m.startswith("httpcore.http11 ") and f"http://{address}/mcp/?***" in m]
        assert leaked(text_of(result), *lines) == []

    async def test_an_error_text_holding_them(self, monkeypatch, every_record):
        url = secret_url_with("'", "http://127.0.0.1:1/mcp")
        text_ = f"refused for {url} then redirected to '/mcp/?token=T0ken'Va1ue&api_key=K3yy'Zz9q'"
        monkeypatch.setattr(adapter_module, "streamable_http_client", failing_transport(httpx.ConnectError(text_)))
        handler = MCPServerAdapter(url, [])._build_tool_handler(route("echo", "echo"))
        with pytest.raises(UpstreamToolError) as caught:
            await handler()
        assert caught.value.message == "refused for http://***@127.0.0.1:1/mcp?***#*** then redirected to '/mcp/?***'"
        assert leaked(str(caught.value), *formatted(every_record)) == []

    @pytest.mark.parametrize("url", ["http://@127.0.0.1:1/mcp", "http://127.0.0.1:1/mcp?", "http://127.0.0.1:1/mcp#"])
    async def test_an_empty_part_hides_nothing_else(self, monkeypatch, url):
        monkeypatch.setattr(adapter_module, "streamable_http_client",
                            failing_transport(httpx.ConnectError("connection refused")))
        handler = MCPServerAdapter(url, [])._build_tool_handler(route("echo", "echo"))
        with pytest.raises(UpstreamToolError) as caught:
            await handler()
        assert caught.value.message == "connection refused"

    async def test_an_exception_logged_by_the_client(self, echo_upstream, every_record, monkeypatch):
        url = secret_url_with('"', echo_upstream)
        real_client = streamable_http_client

        @contextlib.asynccontextmanager
        async def connect(url, *, http_client):
            try:
                raise ValueError(f"bad answer from {url}")
            except ValueError:
                logging.getLogger("mcp.client.streamable_http").exception("Error parsing JSON response")
            async with real_client(url, http_client=http_client) as streams:
                yield streams

        monkeypatch.setattr(adapter_module, "streamable_http_client", connect)
        handler = MCPServerAdapter(url, [])._build_tool_handler(route("echo", "echo"))
        async with asyncio.timeout(WAIT):
            await handler()
        # The record carries its exception as its redacted traceback, for every formatter.
        [logged] = [r for r in every_record if r.exc_text]
        assert logged.exc_info is None
        assert "ValueError: bad answer from http://***@127.0.0.1:" in formatted([logged])[0]
        assert leaked(*formatted(every_record)) == []


LOGGER_NUMBERS = itertools.count()


def new_logger_name(parent):
    """A logger name under `parent` that no test has made yet: the manager keeps every logger it made."""
    return f"{parent}.made_by_test_{next(LOGGER_NUMBERS)}"


class AppLogger(logging.Logger):
    """A logger class of the application's own."""


def children_made(monkeypatch, _):
    return [logging.getLogger(new_logger_name(name)) for name in ("httpx", "httpcore.http11", "mcp", "client")]


def filters_cleared(monkeypatch, _):
    loggers = [logging.getLogger(name) for name in ("", "httpx", "mcp.client.streamable_http")]
    for logger in loggers:
        monkeypatch.setattr(logger, "filters", [])
    return loggers


def placeholder_made(monkeypatch):
    """A logger under the HTTP client's whose parent the manager holds as a placeholder; the parent's name."""
    parent = new_logger_name("httpx")
    logging.getLogger(f"{parent}.leaf")
    return parent


def placeholder_taken(monkeypatch, parent):
    return [logging.getLogger(parent)]


def own_logger_class(monkeypatch, _):
    monkeypatch.setattr(logging.Logger.manager, "loggerClass", AppLogger)
    child = logging.getLogger(new_logger_name("client"))
    assert type(child) is AppLogger
    return [child]


def app_loggers_made(monkeypatch):
    return [logging.getLogger(new_logger_name("app")) for _ in range(2)]


def entries_removed(monkeypatch, made):
    # Logging itself never removes a logger; an application that edits the table may, newest first.
    table = logging.Logger.manager.loggerDict
    for logger in reversed(made):
        del table[logger.name]
    return [logging.getLogger(new_logger_name("httpx"))]


def new_table(monkeypatch, _):
    monkeypatch.setattr(logging.Logger.manager, "loggerDict", dict(logging.Logger.manager.loggerDict))
    return [logging.getLogger(new_logger_name("mcp"))]


def table_of_the_applications(monkeypatch, _):
    monkeypatch.setattr(logging.Logger.manager, "loggerDict", collections.UserDict(logging.Logger.manager.loggerDict))
    return [logging.getLogger(new_logger_name("httpcore"))]


# What the application does to the process's loggers before an upstream call, then between it and the
# next one; the latter gives the loggers that print the URL and carry no redacting filter until a call.
LOGGER_CHANGES = [
    ("children-made", lambda monkeypatch: None, children_made),
    ("filters-cleared", lambda monkeypatch: None, filters_cleared),
    ("placeholder-taken-by-its-logger", placeholder_made, placeholder_taken),
    ("own-logger-class", lambda monkeypatch: None, own_logger_class),
    ("entries-removed", app_loggers_made, entries_removed),
    ("new-table", lambda monkeypatch: None, new_table),
    ("table-of-the-applications", lambda monkeypatch: None, table_of_the_applications),
]


@pytest.mark.anyio
class TestTheLoggersThatPrintTheURL:
    @pytest.mark.parametrize("change", LOGGER_CHANGES, ids=[name for name, _, _ in LOGGER_CHANGES])
    async def test_each_call_filters_them_as_they_are(self, echo_upstream, monkeypatch, change):
        _, before, between = change
        handler = MCPServerAdapter(echo_upstream, [])._build_tool_handler(route("echo", "echo", {"term": "term"}))
        made = before(monkeypatch)
        async with asyncio.timeout(WAIT):
            await handler(term="x")
        loggers = between(monkeypatch, made)
        assert not any(redaction.record_filter in logger.filters for logger in loggers)
        async with asyncio.timeout(WAIT):
            assert json.loads(await handler(term="y")) == {"term": "y"}
        assert all(redaction.record_filter in logger.filters for logger in loggers)

    async def test_a_child_made_since_the_last_call_logs_no_secret(self, echo_upstream, every_record,
                                                                   own_record_factory, monkeypatch):
        url = secret_url_with("'", echo_upstream)
        handler = MCPServerAdapter(url, [])._build_tool_handler(route("echo", "echo", {"term": "term"}))
        async with asyncio.timeout(WAIT):
            await handler(term="x")
        # The application drops the redacting record factory: the loggers' filters hold alone.
        logging.setLogRecordFactory(logging.LogRecord)
        child = logging.getLogger(new_logger_name("mcp.client"))
        real_client = streamable_http_client

        @contextlib.asynccontextmanager
        async def connect(url, *, http_client):
            child.info("connecting to %s", url)
            async with real_client(url, http_client=http_client) as streams:
                yield streams

        monkeypatch.setattr(adapter_module, "streamable_http_client", connect)
        async with asyncio.timeout(WAIT):
            await handler(term="y")
        [line] = [m for m in formatted(every_record) if m.startswith(f"{child.name} ")]
        assert "connecting to http://***@127.0.0.1:" in line and leaked(line) == []

    async def test_a_calls_cost_does_not_grow_with_the_applications_loggers(self, echo_upstream, monkeypatch):
        # The CPU time that guarding a call's records takes, in each of a few calls through the handler,
        # the least of them: with the loggers a process has, then with a logger per tenant of 50,000 more.
        # Reading the whole table at each call took hundreds of times longer with them.
        times = []
        guard = adapter_module.enter_upstream_call

        def timed_guard(*args):
            start = time.thread_time()
            try:
                return guard(*args)
            finally:
                times.append(time.thread_time() - start)

        monkeypatch.setattr(adapter_module, "enter_upstream_call", timed_guard)
        handler = MCPServerAdapter(echo_upstream, [])._build_tool_handler(route("echo", "echo", {"term": "term"}))

        async def least_guard_time():
            async with asyncio.timeout(WAIT):
                await handler(term="first")  # the loggers made since the last call are read once
                times.clear()
                for _ in range(10):
                    await handler(term="x")
            return min(times)

        before = await least_guard_time()
        names = [f"tenant_of_test.{number}" for number in range(50_000)]
        try:
            for name in names:
                logging.getLogger(name)
            after = await least_guard_time()
        finally:
            table = logging.Logger.manager.loggerDict
            for name in [*names, "tenant_of_test"]:
                table.pop(name, None)
        assert after < 10 * before, (before, after)


def answer_200(content_type, body):
    """The raw HTTP answer of an upstream that says 200 with a body that is no JSON-RPC message."""
    return (f"HTTP/1.1 200 OK\r\ncontent-type: {content_type}\r\ncontent-length: {len(body)}\r\n"
            "connection: close\r\n\r\n").encode() + body


GARBAGE = [answer_200("application/json", b'{"hello": "world"}'),
           answer_200("text/html", b"<html><body>Welcome</body></html>"),
           answer_200("text/event-stream", b"event: message\ndata: not json\n\n")]


@pytest.mark.anyio
class TestUnansweredCall:
    @pytest.mark.parametrize("answer", GARBAGE, ids=["json", "html", "event-stream"])
    async def test_ends_with_the_adapters_error_at_the_limit(self, monkeypatch, log_records, answer):
        monkeypatch.setattr(adapter_module, "_UPSTREAM_CALL_TIMEOUT_SEC", 0.5)
        records = log_records("MCPServerAdapter")
        with MisbehavingUpstream(answer) as upstream:
            handler = MCPServerAdapter(upstream.url, [])._build_tool_handler(route("find", "lookup_records", FIND))
            with pytest.raises(UpstreamToolError) as caught:
                async with asyncio.timeout(WAIT):
                    await handler(term="x", limit=1)
        assert str(caught.value) == "Upstream tool 'lookup_records' failed: no answer within 0.5 s"
        assert caught.value.tool_name == "find" and type(caught.value.__cause__) is TimeoutError
        [warning] = records
        assert warning.getMessage().endswith("error=no answer within 0.5 s")

    async def test_the_client_of_the_adapter_gets_the_error(self, monkeypatch):
        monkeypatch.setattr(adapter_module, "_UPSTREAM_CALL_TIMEOUT_SEC", 0.5)
        with MisbehavingUpstream(GARBAGE[1]) as upstream:
            async with serving(MCPServerAdapter(upstream.url, [route("find", "lookup_records", FIND)])) as url:
                async with client_session(url) as session:
                    async with asyncio.timeout(WAIT):
                        result = await session.call_tool("find", {"term": "x", "limit": 1})
                        assert [t.name for t in (await session.list_tools()).tools] == ["find"]
        assert result.isError
        assert text_of(result).endswith("Upstream tool 'lookup_records' failed: no answer within 0.5 s")

    def test_the_limit_is_no_shorter_than_the_clients_read_timeout(self):
        assert adapter_module._UPSTREAM_CALL_TIMEOUT_SEC >= adapter_module.MCP_DEFAULT_SSE_READ_TIMEOUT


# Secrets whose words must show nowhere, around characters that clients, servers and log lines spell in
# many ways: quotes, a backslash, what a query may not hold raw, a space and a plus, "%" escapes as
# written, and text outside ASCII. Each is (user, password, token, api key, fragment).
HOSTILE_SECRETS = [
    ("Usr7x", "s3['crPW0rd", "T0'\\KENX9q", "K3yy Zz9q+Wv8r", "Fr4g'^`{|}Gh5j"),
    ("Us3r%27Qp9z", "P%C3%A4ssW0rd%5B", "T0ken%5CVa1ue%27", "K3yy%2BZz9q%20Wv8r", "Fr4g%7C%7CGh5j"),
    ("Üsër5xyz", 'Pä"ss€W0rd', "Tök€n<Va1ue>", "K3yy;Zz9q,Wv8r", "Fr4g Gh5j"),
    ("Usr9", "Pw56", "T0KX", "K3y9", "Fr4g"),
]
# What a query holds raw as the HTTP client writes it (WHATWG) and as RFC 3986 allows it.
QUERY_RAW = "!$&'()*+,-./:;=?@[\\]^_`{|}~"
RFC_QUERY_RAW = "!$&'()*+,;=:@/?"


def secret_url_of(base, secrets):
    user, password, token, api_key, fragment = secrets
    return secret_url(base, f"{user}:{password}", f"token={token}&api_key={api_key}", fragment)


def spellings_of(value):
    """Every spelling of `value` searched for: as written and decoded, percent-encoded as a value, a form
    value and a query, escapes in either case, and inside a text's, a byte string's and JSON's quotes."""
    decoded = {value, urllib.parse.unquote(value), urllib.parse.unquote_plus(value)}
    encoded = set()
    for text_ in decoded:
        encoded |= {text_, text_.replace(" ", "+")}
        for safe in ("", QUERY_RAW, RFC_QUERY_RAW):
            encoded |= {urllib.parse.quote(text_, safe=safe), urllib.parse.quote_plus(text_, safe=safe)}
    encoded |= {re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(), spelled) for spelled in encoded}
    return {form for spelled in encoded
            for form in (spelled, repr(spelled)[1:-1], repr(spelled.encode())[2:-1], json.dumps(spelled)[1:-1])}


def leaks(texts, secrets):
    """The spellings of `secrets`, their words (their runs of four ASCII letters and digits or more) and
    the Basic credentials made of the user and the password, in `texts`."""
    user, password = (urllib.parse.unquote(part) for part in secrets[:2])
    credentials = base64.b64encode(f"{user}:{password}".encode()).decode()
    found = {credentials} | {word for secret in secrets for word in re.findall("[A-Za-z0-9]{4,}", secret)}
    found |= {spelled for secret in secrets for spelled in spellings_of(secret)}
    return [(secret, t) for t in texts for secret in found if secret in t]


def reordered(query):
    return "/final?" + "&".join(reversed(query.split("&")))


def reencoded(query):
    return "/final?" + urllib.parse.urlencode(list(reversed(urllib.parse.parse_qsl(query))))


@pytest.fixture(scope="module")
def behind_redirects():
    """Echo upstreams behind a redirect: the web framework's trailing slash (the query as sent), and a
    relative one to "/final" with the query's pieces reversed as sent, or decoded, reversed and encoded
    again as a form."""
    with contextlib.ExitStack() as stack:
        yield {name: f"http://127.0.0.1:{stack.enter_context(ServerThread(app)).port}/mcp" for name, app in [
            ("slash", echo_app("/mcp/")),
            ("reordered", echo_app("/final", reordered)),
            ("reencoded", echo_app("/final", reencoded))]}


@pytest.fixture
def formatted_outputs():
    """Every record that reaches the root logger, written by the library's json formatter, a plain
    python-json-logger formatter, a rich handler with rich tracebacks and locals, and the host's
    formatter; returns a function that reads the four outputs."""
    streams = [io.StringIO() for _ in range(4)]
    json_mode, plain_json, text = (logging.StreamHandler(stream) for stream in (streams[0], streams[1], streams[3]))
    json_mode.setFormatter(AppJSONFormatter(
        fmt=LOG_FORMAT_MAP[LogMode.JSON], datefmt=DEFAULT_DATE_FORMAT, style="{",
        rename_fields={"asctime": "timestamp", "levelname": "level"}, json_fields={}, json_fields_lock=threading.Lock()))
    plain_json.setFormatter(JsonFormatter())
    text.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    rich_handler = RichHandler(console=Console(file=streams[2], width=300), rich_tracebacks=True,
                               tracebacks_show_locals=True)
    handlers = [json_mode, plain_json, rich_handler, text]
    root = logging.getLogger()
    for handler in handlers:
        root.addHandler(handler)
    yield lambda: [stream.getvalue() for stream in streams]
    for handler in handlers:
        root.removeHandler(handler)


def garbage_repeating_the_query(request_line, body, upstream):
    """A 200 answer that is no JSON-RPC message, and holds the query of the request first, so that a
    truncated repr of it cuts the query's first value."""
    query = request_line.split()[1].partition("?")[2]
    return answer_200("application/json", json.dumps({"echo": query, "padding": "x" * 200}).encode())


def opening_answer(request, name):
    """The raw answer of an upstream named `name` that opens the session the request `request` asks for."""
    return answer_200("application/json", json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": {
        "protocolVersion": request["params"]["protocolVersion"], "capabilities": {},
        "serverInfo": {"name": name, "version": "1"}}}).encode())


def gone_after_the_handshake(request_line, body, upstream):
    """Answers the initialisation, then stops listening: the session's next message finds no upstream."""
    threading.Thread(target=lambda: (upstream.server.shutdown(), upstream.server.server_close())).start()
    return opening_answer(json.loads(body), "gone")


def credentials_echo_app(kind):
    """An upstream whose tool fails repeating the query and the Authorization header it was sent: in an
    error result ("result") or in a JSON-RPC error ("json-rpc")."""
    server = echo_server()

    def denial():
        request = server.request_context.request
        return f"denied for query {request.url.query} auth {request.headers.get('authorization')}"

    @server.call_tool(validate_input=False)
    async def call_tool(name, arguments):
        raise RuntimeError(denial())

    async def call_tool_request(request):
        raise McpError(types.ErrorData(code=-32001, message=denial()))

    if kind == "json-rpc":
        server.request_handlers[types.CallToolRequest] = call_tool_request
    return session_app(server)


RUNS_OF_ESCAPES_SCRIPT = """
import json, sys, urllib.parse
import vexa_core.adapters.mcp._redaction as redaction
secret = sys.argv[1]
url = "http://127.0.0.1:1/mcp?token=" + urllib.parse.quote(secret, safe="")
text = sys.argv[2] * 20_000 + "... " + " ".join((secret, repr(secret), json.dumps(secret)))
print(json.dumps(redaction.redact_upstream_text(text, url)[-30:]))
"""


@pytest.mark.parametrize(("secret", "hostile"), [
    ("Tk" + "\\" * 30 + "Z", "\\"),
    ("Tk" + "\\'" * 20 + "Z", "\\\\'"),
])
def test_runs_of_escapes_in_a_secret_and_a_peers_text(secret, hostile):
    # A peer's text of backslashes against a secret holding a run of them: redacting takes as long as
    # the text is, not as many ways as the run splits into spellings (a subprocess: a search that
    # never ends cannot be stopped in this one).
    process = subprocess.run([sys.executable, "-c", RUNS_OF_ESCAPES_SCRIPT, secret, hostile],
                             capture_output=True, text=True, timeout=WAIT)
    assert process.returncode == 0, process.stderr
    # the secret as written, inside a repr's quotes and inside JSON's, each gone
    quote = repr(secret)[0]
    assert json.loads(process.stdout).endswith(f"... *** {quote}***{quote} \"***\"")


@pytest.mark.anyio
class TestEverySpellingOfTheSecrets:
    @pytest.mark.parametrize("secrets", HOSTILE_SECRETS, ids=["punctuation", "written-encoded", "unicode", "short"])
    @pytest.mark.parametrize("level", [logging.INFO, logging.DEBUG], ids=["info", "debug"])
    @pytest.mark.parametrize("redirect", ["slash", "reordered", "reencoded"])
    async def test_no_log_line_after_a_redirect(self, behind_redirects, every_record, secrets, level, redirect):
        for name in ("", "httpx", "httpcore", "mcp", "client"):
            logging.getLogger(name).setLevel(level)
        url = secret_url_of(behind_redirects[redirect], secrets)
        handler = MCPServerAdapter(url, [])._build_tool_handler(route("echo", "echo", {"term": "term"}))
        async with asyncio.timeout(WAIT):
            assert json.loads(await handler(term="x")) == {"term": "x"}  # the upstream still gets what it needs
        lines = formatted(every_record)
        target = "/mcp/?***" if redirect == "slash" else "/final?***"
        assert [m for m in lines if m.startswith("httpx ") and target in m]
        assert leaks(lines, secrets) == []

    @pytest.mark.parametrize("secrets", HOSTILE_SECRETS, ids=["punctuation", "written-encoded", "unicode", "short"])
    async def test_an_exception_of_the_client_for_every_formatter(self, monkeypatch, formatted_outputs, secrets):
        monkeypatch.setattr(adapter_module, "_UPSTREAM_CALL_TIMEOUT_SEC", 0.5)
        with MisbehavingUpstream(garbage_repeating_the_query) as upstream:
            url = secret_url_of(upstream.url.partition("@")[2].join(("http://", "")).partition("?")[0], secrets)
            handler = MCPServerAdapter(url, [])._build_tool_handler(route("echo", "echo"))
            with pytest.raises(UpstreamToolError, match="no answer within"):
                async with asyncio.timeout(WAIT):
                    await handler()
        outputs = formatted_outputs()
        assert all("Error parsing JSON response" in output and "ValidationError" in output for output in outputs)
        [json_mode] = [r for r in map(json.loads, outputs[0].splitlines()) if r["message"] == "Error parsing JSON response"]
        assert json_mode["level"] == "ERROR" and "ValidationError" in json_mode["error"]["message"]
        assert "input_value={'echo': " in outputs[3]  # pydantic's cut repr of the answer, query first
        assert leaks(outputs, secrets) == []

    @pytest.mark.parametrize("kind", ["result", "json-rpc"])
    async def test_an_upstream_repeating_them_to_the_client(self, log_records, every_record, kind):
        secrets = HOSTILE_SECRETS[0]
        records = log_records("MCPServerAdapter")
        with ServerThread(credentials_echo_app(kind)) as server:
            url = secret_url_of(f"http://127.0.0.1:{server.port}/mcp", secrets)
            adapter = MCPServerAdapter(url, [route("echo", "echo")])
            with pytest.raises(UpstreamToolError) as caught:
                async with asyncio.timeout(WAIT):
                    await adapter._build_tool_handler(adapter.tool_configs[0])()
            async with serving(adapter) as adapter_url:
                async with client_session(adapter_url) as session:
                    async with asyncio.timeout(WAIT):
                        result = await session.call_tool("echo", {})
        # Out of a URL, the query's text keeps its keys; its credentials go, and its pieces after an "&".
        denial = "denied for query token=***&*** auth Basic ***"
        assert caught.value.message == denial
        assert result.isError and text_of(result).endswith(f"Upstream tool 'echo' failed: {denial}")
        printed = "".join(traceback.format_exception(caught.value))
        cause = caught.value.__cause__
        warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
        if kind == "json-rpc":
            assert type(cause) is McpError and cause.error.message == str(cause) == caught.value.message
            assert [m.endswith(f"error={caught.value.message}") for m in warnings] == [True, True]
        else:
            assert cause is None and warnings == []
        lines = formatted(every_record)
        assert any("Basic ***" in line for line in lines if not line.startswith("MCPServerAdapter "))
        assert leaks([printed, text_of(result), *warnings, *lines], secrets) == []


def failing_app(kind):
    """An upstream whose tool `fail` fails with the text it is given: as an error result ("result") or
    as a JSON-RPC error ("json-rpc")."""
    server = echo_server()

    @server.call_tool(validate_input=False)
    async def call_tool(name, arguments):
        raise RuntimeError(arguments["text"])

    async def call_tool_request(request):
        raise McpError(types.ErrorData(code=-32001, message=request.params.arguments["text"]))

    if kind == "json-rpc":
        server.request_handlers[types.CallToolRequest] = call_tool_request
    return session_app(server)


SHORT_QUERY = "api_version=2&lang=en&token=Tk8Lq2Zp9Wv"
# An upstream's text beside the adapter's: what a query of short values leaves alone, and what it hides.
ORDINARY_TEXTS = [
    ("Rate limit exceeded: 10 requests per 1 minute", "Rate limit exceeded: 10 requests per 1 minute"),
    ("missing argument 'content' for send_message in en", "missing argument 'content' for send_message in en"),
    ('POST http://127.0.0.1:80/mcp "HTTP/1.1 200 OK" after 2 s', 'POST http://127.0.0.1:80/mcp "HTTP/1.1 200 OK" after 2 s'),
    ("version=2 lang=english", "version=2 lang=english"),
    ("token Tk8Lq2Zp9Wv rejected", "token *** rejected"),
    ("cut 'Tk8Lq...2Zp9Wv'", "cut '***...***'"),
    ("waiting for the api... and tok... and lan...", "waiting for the api... and tok... and lan..."),
    # a piece of the query that the upstream names in its text: the values in it are short
    ("api_version=2 is retired; use lang=en", "api_version=2 is retired; use lang=en"),
    (f"retry /mcp?{SHORT_QUERY}", "retry /mcp?***"),
    ("retry /mcp?lang=en&api_version=2#x", "retry /mcp?***&***#x"),
    ("retry /mcp?lang=en, then", "retry /mcp?***, then"),
    ("retry /mcp?lang=eng", "retry /mcp?lang=eng"),
    ("retry /mcp%3Flang%3Den", "retry /mcp%3F***"),
    ("retry http://h/mcp?lang=en&x=1", "retry http://h/mcp?***"),
]


@pytest.mark.parametrize("text_, expected", ORDINARY_TEXTS)
def test_short_values_are_hidden_only_as_parts_of_a_url(text_, expected):
    assert redaction.redact_upstream_text(text_, f"http://127.0.0.1:1/mcp?{SHORT_QUERY}") == expected


@pytest.mark.parametrize("url, text_, expected", [
    ("http://ab:cd@h/mcp", "user ab, password cd: ab:cd@h", "user ab, password cd: ***@h"),
    ("http://h/mcp#top", "go to top: /mcp#top", "go to top: /mcp#***"),
    ("http://h/mcp?flag", "flag set: /mcp?flag", "flag set: /mcp?***"),
    ("http://h/mcp?page_size=10", "page_size=10 exceeds the maximum: /mcp?page_size=10",
     "page_size=10 exceeds the maximum: /mcp?***"),
    ("http://alice:Pw0rd12345@h/mcp", "for alice Pw0rd12345 Basic YWxpY2U6UHcwcmQxMjM0NQ==",
     "for alice *** Basic ***"),
])
def test_short_parts_of_the_user_information_and_fragment(url, text_, expected):
    assert redaction.redact_upstream_text(text_, url) == expected


@pytest.mark.anyio
class TestOrdinaryText:
    async def test_an_upstream_error_text_reaches_the_client_as_written(self, upstream, every_record):
        texts = [text_ for text_, _ in ORDINARY_TEXTS[:5]]
        adapter = MCPServerAdapter(f"{upstream.url}?{SHORT_QUERY}", [route("fail", "failing", {"texts": "texts"})])
        async with serving(adapter) as url:
            async with client_session(url) as session:
                async with asyncio.timeout(WAIT):
                    result = await session.call_tool("fail", {"texts": texts})
        assert result.isError
        assert text_of(result).endswith("Upstream tool 'failing' failed: " + "\n".join(
            expected for _, expected in ORDINARY_TEXTS[:5]))
        # The HTTP client's status line keeps its address and its status; the query goes.
        address = upstream.url.removeprefix("http://").removesuffix("/mcp")
        lines = formatted(every_record)
        assert [m for m in lines if f'POST http://{address}/mcp?*** "HTTP/1.1 200 OK"' in m]
        assert not [m for m in lines if address in m and "Tk8Lq2Zp9Wv" in m]

    @pytest.mark.parametrize("kind", ["result", "json-rpc"])
    @pytest.mark.parametrize("hex_case", [str.lower, str.upper], ids=["lower", "upper"])
    async def test_a_secret_outside_ascii_escaped_as_json(self, log_records, kind, hex_case):
        secret = "\u0442\u00f6\u043a\u0435\u043d1234"
        escaped = re.sub(r"\\u([0-9a-f]{4})", lambda m: "\\u" + hex_case(m[1]), json.dumps({"token": secret}))
        records = log_records("MCPServerAdapter")
        with ServerThread(failing_app(kind)) as server:
            url = f"http://127.0.0.1:{server.port}/mcp?token={urllib.parse.quote(secret)}"
            adapter = MCPServerAdapter(url, [route("fail", "fail", {"text": "text"})])
            async with serving(adapter) as adapter_url:
                async with client_session(adapter_url) as session:
                    async with asyncio.timeout(WAIT):
                        result = await session.call_tool("fail", {"text": f"denied: {escaped}"})
        assert result.isError and text_of(result).endswith('Upstream tool \'fail\' failed: denied: {"token": "***"}')
        warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
        assert [m.endswith('error=denied: {"token": "***"}') for m in warnings] == ([True] if kind == "json-rpc" else [])


def repeating_app():
    """An upstream whose tool fails saying, a sentence each, the values of the query it was sent and the
    password of the Authorization header."""
    server = echo_server()

    @server.call_tool(validate_input=False)
    async def call_tool(name, arguments):
        request = server.request_context.request
        query = request.query_params
        password = base64.b64decode(request.headers["authorization"].split()[1]).decode().partition(":")[2]
        raise RuntimeError(
            f"denied: {query['token']} is revoked; wrong password {password}; key {query['api_key']} unknown; "
            f"time zone {query['tz']} is unknown; region {query['region']} is unavailable; "
            f"cannot sort by {query['sort']}; trace {query['trace']} dropped")

    return session_app(server)


# Short credentials, long ordinary values, the protocol version the client negotiates, and a value that
# looks generated under a name that says nothing.
SHORT_SECRETS = ("pw5678", "T0KENX", "K3y9", "f3A9kL2mQ8xZ7vB1nC5d")
VALUES_QUERY = (f"token=T0KENX&api_key=K3y9&tz=Europe/Berlin&region=eu-west-1&sort=created_at"
                f"&version={types.LATEST_PROTOCOL_VERSION}&trace=f3A9kL2mQ8xZ7vB1nC5d")


@pytest.mark.anyio
async def test_short_credentials_go_and_ordinary_values_stay(every_record):
    with ServerThread(repeating_app()) as server:
        adapter = MCPServerAdapter(f"http://agent:pw5678@127.0.0.1:{server.port}/mcp?{VALUES_QUERY}",
                                   [route("echo", "echo")])
        async with serving(adapter) as adapter_url:
            async with client_session(adapter_url) as session:
                async with asyncio.timeout(WAIT):
                    result = await session.call_tool("echo", {})
    assert result.isError and text_of(result).endswith(
        "Upstream tool 'echo' failed: denied: *** is revoked; wrong password ***; key *** unknown; "
        "time zone Europe/Berlin is unknown; region eu-west-1 is unavailable; cannot sort by created_at; "
        "trace *** dropped")
    lines = formatted(every_record)
    assert f"mcp.client.streamable_http Negotiated protocol version: {types.LATEST_PROTOCOL_VERSION}" in lines
    assert [line for line in lines if any(secret in line for secret in SHORT_SECRETS)] == []


def key_checking_app():
    """An upstream whose tool fails saying which key it was given as the user of Basic authentication, in
    an error result."""
    server = echo_server()

    @server.call_tool(validate_input=False)
    async def call_tool(name, arguments):
        credentials = server.request_context.request.headers["authorization"].split()[1]
        raise RuntimeError(f"invalid api key {base64.b64decode(credentials).decode().partition(':')[0]}")

    return session_app(server)


@pytest.mark.anyio
@pytest.mark.parametrize("userinfo", ["k3y9ab12Qz:", "k3y9ab12Qz", "k3y%39ab12Qz:"],
                         ids=["empty-password", "no-password", "encoded"])
async def test_a_key_given_as_the_user(every_record, userinfo):
    with ServerThread(key_checking_app()) as server:
        adapter = MCPServerAdapter(f"http://{userinfo}@127.0.0.1:{server.port}/mcp", [route("echo", "echo")])
        async with serving(adapter) as adapter_url:
            async with client_session(adapter_url) as session:
                async with asyncio.timeout(WAIT):
                    result = await session.call_tool("echo", {})
    assert result.isError and text_of(result).endswith("Upstream tool 'echo' failed: invalid api key ***")
    assert [line for line in formatted(every_record) if "k3y9ab12Qz" in line or "k3y%39" in line] == []


@pytest.fixture(scope="module")
def toolless_upstream():
    with ServerThread(session_app(Server("no tools"))) as server:
        yield f"http://127.0.0.1:{server.port}/mcp"


@pytest.mark.anyio
class TestAFailedCallSaysWhy:
    @pytest.mark.parametrize("upstream_of, arguments, cause, message", [
        (lambda echo, toolless: toolless, {"term": "x"}, McpError, "Method not found"),
        (lambda echo, toolless: echo, {"term": "a\ud800b"}, UnicodeEncodeError,
         "cannot send the arguments: surrogates not allowed ('\\ud800')"),
        (lambda echo, toolless: MisbehavingUpstream(gone_after_the_handshake), {"term": "x"},
         anyio.ClosedResourceError, "the connection to the upstream closed"),
    ], ids=["no such tool", "lone surrogate", "upstream gone"])
    async def test_names_the_tool_and_the_reason(self, echo_upstream, toolless_upstream, log_records,
                                                 upstream_of, arguments, cause, message):
        records = log_records("MCPServerAdapter")
        upstream = upstream_of(echo_upstream, toolless_upstream)
        with upstream if isinstance(upstream, MisbehavingUpstream) else contextlib.nullcontext():
            url = upstream.url if isinstance(upstream, MisbehavingUpstream) else upstream
            handler = MCPServerAdapter(url, [])._build_tool_handler(route("find", "echo", {"term": "term"}))
            with pytest.raises(UpstreamToolError) as caught:
                async with asyncio.timeout(WAIT):
                    await handler(**arguments)
        assert str(caught.value) == f"Upstream tool 'echo' failed: {message}" and caught.value.tool_name == "find"
        assert type(caught.value.__cause__) is cause
        [warning] = records
        assert warning.levelno == logging.WARNING
        assert warning.getMessage().startswith("Upstream tool call failed: tool=find upstream=echo url=")
        assert warning.getMessage().endswith(f"error={message}")

    async def test_the_client_of_the_adapter_gets_the_reason(self, toolless_upstream):
        async with serving(MCPServerAdapter(toolless_upstream, [route("find", "echo")])) as url:
            async with client_session(url) as session:
                async with asyncio.timeout(WAIT):
                    result = await session.call_tool("find", {})
        assert result.isError and text_of(result).endswith("Upstream tool 'echo' failed: Method not found")


class FakeServer:
    """Stands in for the MCP server component: records what serve asks of it; its app, served by the web
    server, has no routes and marks when it starts."""

    made = []

    def __init__(self, name, host, port):
        self.name, self.host, self.port, self.tools, self.running = name, host, port, [], asyncio.Event()
        FakeServer.made.append(self)

    def tool(self, name, description):
        return lambda handler: self.tools.append((name, description, handler))

    def streamable_http_app(self):
        @contextlib.asynccontextmanager
        async def lifespan(app):
            self.running.set()
            yield

        return Starlette(lifespan=lifespan)


@pytest.fixture
def fake_server(monkeypatch):
    FakeServer.made = []
    monkeypatch.setattr(adapter_module, "FastMCP", FakeServer)
    return FakeServer


@pytest.fixture
def own_handlers():
    """Installs recording handlers for SIGTERM and SIGINT for the test; restores the previous ones."""
    received = []
    handler = lambda signum, frame: received.append(signum)  # noqa: E731
    previous = {sig: signal.signal(sig, handler) for sig in (signal.SIGTERM, signal.SIGINT)}
    yield handler, received
    for sig, old in previous.items():
        signal.signal(sig, old)


async def wait_for_handlers():
    """Waits until serve's handlers are in place."""
    async with asyncio.timeout(WAIT):
        while getattr(signal.getsignal(signal.SIGINT), "__name__", None) != "_on_shutdown_signal":
            await asyncio.sleep(0.01)


def current_handlers():
    return signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)


@pytest.mark.anyio
class TestServe:
    async def test_defaults_start_line_and_registration(self, fake_server, own_handlers, log_records):
        # serve() binds its address before starting, so the default port must be free here.
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", 7777))
            except OSError:
                pytest.skip("port 7777 is taken on this machine")
        records = log_records("MCPServerAdapter")
        configs = [route("find", "lookup_records", FIND), route("ping", "ping")]
        task = asyncio.create_task(MCPServerAdapter("http://127.0.0.1:1/mcp", configs).serve())
        await wait_for_handlers()
        [server] = fake_server.made
        assert (server.name, server.host, server.port) == ("mcp-adapter", "127.0.0.1", 7777)
        assert [(name, description, handler.__name__) for name, description, handler in server.tools] == [
            ("find", "The find tool.", "find"), ("ping", "The ping tool.", "ping")]
        assert [r.getMessage() for r in records] == ["MCP adapter at 'http://127.0.0.1:7777/mcp'"]
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert current_handlers() == (own_handlers[0], own_handlers[0])

    async def test_logger_named_after_the_class(self, fake_server):
        class Gateway(MCPServerAdapter):
            pass

        assert Gateway("u", [], server_name="gw")._logger is logging.getLogger("Gateway")
        assert MCPServerAdapter("u", [])._logger is logging.getLogger("MCPServerAdapter")

    # A signal that reaches the web server marks every event stream of the process as ended, for good
    # (the event-stream layer's own flag): the flag is put back for the tests after this one. The real
    # server's graceful path on a signal is exercised in a fresh process below.
    @pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
    async def test_a_signal_ends_serving_and_restores_the_handlers(self, fake_server, own_handlers, signum,
                                                                     monkeypatch):
        monkeypatch.setattr(AppStatus, "should_exit", AppStatus.should_exit)
        handler, received = own_handlers
        task = asyncio.create_task(MCPServerAdapter("http://127.0.0.1:1/mcp", []).serve(port=free_port()))
        await wait_for_handlers()
        signal.raise_signal(signum)
        async with asyncio.timeout(WAIT):
            assert await task is None
        assert current_handlers() == (handler, handler) and received == []
        signal.raise_signal(signal.SIGINT)  # a later signal reaches the previous handler
        assert received == [signal.SIGINT]

    async def test_cancelling_while_serving(self, upstream, own_handlers):
        port = free_port()
        task = asyncio.create_task(MCPServerAdapter(upstream.url, []).serve(port=port))
        await wait_listening(port, task)
        await asyncio.sleep(adapter_module._SERVER_STARTUP_DELAY_SEC)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            async with asyncio.timeout(WAIT):
                await task
        assert current_handlers() == (own_handlers[0], own_handlers[0])

    async def test_cancelling_during_the_start_up_pause(self, fake_server, own_handlers, monkeypatch):
        monkeypatch.setattr(adapter_module, "_SERVER_STARTUP_DELAY_SEC", WAIT * 2)
        task = asyncio.create_task(MCPServerAdapter("http://127.0.0.1:1/mcp", []).serve(port=free_port()))
        async with asyncio.timeout(WAIT):
            while not fake_server.made or not fake_server.made[0].running.is_set():
                await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert current_handlers() == (own_handlers[0], own_handlers[0])

    async def test_a_bad_parameter_name_fails_before_serving(self, fake_server, own_handlers):
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [route("find", "lookup_records", {"no name": "x"})])
        with pytest.raises(ValueError):
            await adapter.serve(port=free_port())
        assert [s.running.is_set() for s in fake_server.made] == [False]
        assert current_handlers() == (own_handlers[0], own_handlers[0])

    def test_away_from_the_main_thread(self, fake_server):
        outcome = []
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])

        def run():
            try:
                asyncio.run(adapter.serve(port=free_port()))
            except BaseException as exc:  # noqa: BLE001 - the outcome is what the test checks
                outcome.append(exc)

        thread = threading.Thread(target=run)
        thread.start()
        thread.join(WAIT)
        [error] = outcome
        assert isinstance(error, ValueError) and fake_server.made[0].running.is_set() is False


UNSERVABLE_SCRIPT = """
import asyncio, json, signal, socket, sys, types
import vexa_core.adapters.mcp.mcp_server_adapter as adapter_module
from vexa_core.constants import LogMode
from vexa_core.logging import DEFAULT_DATE_FORMAT, LOG_FORMAT_MAP, AppJSONFormatter
from vexa_core.adapters.mcp import MCPServerAdapter

case, host = sys.argv[1], sys.argv[2]
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
port = taken.getsockname()[1]
if case == "listening":
    taken.listen()
elif case != "bound":
    taken.close()
if case == "taken after the check":
    # The port goes to someone else between the adapter's check and the web server's own bind.
    class Racing(adapter_module.uvicorn.Server):
        async def serve(self, sockets=None):
            taken = socket.socket()
            taken.bind((host, port))
            taken.listen()
            await super().serve(sockets)

    adapter_module.uvicorn = types.SimpleNamespace(Config=adapter_module.uvicorn.Config, Server=Racing)

async def main():
    try:
        await MCPServerAdapter("http://127.0.0.1:1/mcp", []).serve(host=host, port=port)
    except BaseException as exc:
        print(json.dumps({"type": type(exc).__name__, "errno": getattr(exc, "errno", None), "text": str(exc),
                          "port": port, "tasks_left": len(asyncio.all_tasks()) - 1}), flush=True)
        raise

before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
try:
    asyncio.run(main())
finally:
    after = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
    print(json.dumps({"handlers_restored": after == before}), flush=True)
"""


@pytest.mark.parametrize("case, host, errnos, quiet", [
    ("listening", "127.0.0.1", {errno.EADDRINUSE}, True),
    ("bound", "127.0.0.1", {errno.EADDRINUSE}, True),
    # A documentation address that no interface of this machine holds. From 3.13 on, the event loop
    # reports it without an errno.
    ("not this machine's", "192.0.2.1", {errno.EADDRNOTAVAIL, None}, True),
    # the web server logs its start-up and its failure before it gives up
    ("taken after the check", "127.0.0.1", {errno.EADDRINUSE}, False),
])
def test_serve_where_it_cannot_listen_raises_oserror(tmp_path, case, host, errnos, quiet):
    script = tmp_path / "serve.py"
    script.write_text(UNSERVABLE_SCRIPT)
    process = subprocess.run([sys.executable, str(script), case, host], capture_output=True, text=True,
                             timeout=WAIT)
    lines = process.stdout.splitlines()
    failure, ending = json.loads(lines[-2]), json.loads(lines[-1])
    assert process.returncode == 1, process.stderr
    assert failure["type"] == "OSError" and failure["errno"] in errnos
    number = "" if failure["errno"] is None else f"[Errno {failure['errno']}] "
    assert failure["text"].startswith(f"{number}MCP adapter cannot listen at 'http://{host}:{failure['port']}/mcp': ")
    assert failure["tasks_left"] == 0 and ending == {"handlers_restored": True}
    traceback = process.stderr.index("Traceback (most recent call last):")
    assert process.stderr.rstrip().endswith(f"OSError: {failure['text']}")
    assert "SystemExit" not in process.stderr
    if quiet:
        # Nothing is logged: the raised error is the report.
        assert len(lines) == 2 and traceback == 0


# A script's wait until the server that the task `serving` runs listens on `port`.
LISTENING = """
async def listening(port, serving):
    while True:
        if serving.done():
            serving.result()
        try:
            _, probe = await asyncio.open_connection("127.0.0.1", port)
            probe.close()
            return
        except OSError:
            await asyncio.sleep(0.01)
"""

SERVE_SCRIPT = """
import asyncio, logging, os, signal, sys
import anyio
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig
from vexa_core.logging import LoggerManager

upstream_url, port, in_flight, level, marks_fd = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[6])
LoggerManager().set_level(level)
if sys.argv[5] == "held":
    # The event streams no longer end when the server stops: the open connections hold its shutdown.
    from sse_starlette.sse import AppStatus
    AppStatus.disable_automatic_graceful_drain()
# The test's own client warns when the server it talks to has gone; only the server's output is under test.
logging.getLogger("mcp.client.streamable_http").setLevel(logging.ERROR)
marks = os.fdopen(marks_fd, "w", buffering=1)  # the script's own marks, apart from the process's output

async def main():
    adapter = MCPServerAdapter(upstream_url, [
        MCPToolAdapterConfig(name="find", upstream_tool="lookup_records", description="d",
                             input_mapping={"term": "text", "limit": "max_results"}),
        MCPToolAdapterConfig(name="stall", upstream_tool="stall", description="d")])
    scope = anyio.CancelScope()

    async def serve_in_scope():
        with scope:
            await adapter.serve(port=port)

    serving = asyncio.create_task(serve_in_scope())
    # SIGUSR1 cancels the task that awaits serve(), SIGUSR2 a cancel scope around it
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, serving.cancel)
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR2, scope.cancel)
    await listening(port, serving)
    async with streamable_http_client(f"http://127.0.0.1:{port}/mcp") as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            found = await session.call_tool("find", {"term": "x", "limit": 1})
            marks.write(found.content[0].text + "\\n")
            if in_flight:
                calling = asyncio.create_task(session.call_tool(in_flight, {}))
            marks.write("ready\\n")
            try:
                await serving
            except asyncio.CancelledError:
                marks.write("cancelled\\n")
""" + LISTENING + """
before = signal.getsignal(signal.SIGTERM)
asyncio.run(main())
marks.write("restored\\n" if signal.getsignal(signal.SIGTERM) is before else "not restored\\n")
"""


def run_and_stop(args, env, signum, ready_to_stop=lambda: True):
    """Runs the script of `args`, given the write end of a pipe for its marks as its last argument, in a fresh
    process; once it has marked "ready" and `ready_to_stop()` holds (at most WAIT for each), sends it `signum`.
    Returns the process, its output, its error output, its marks (the lines it wrote to the pipe) and the time
    it took to end after the signal."""
    marks_read, marks_write = os.pipe()
    process = subprocess.Popen([*args, str(marks_write)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               pass_fds=(marks_write,), env=env)
    os.close(marks_write)
    marks, ready = [], threading.Event()

    def read_marks():
        with open(marks_read) as lines:
            for line in lines:
                marks.append(line.rstrip("\n"))
                if line == "ready\n":
                    ready.set()

    reader = threading.Thread(target=read_marks, daemon=True)
    reader.start()
    try:
        if not ready.wait(WAIT):
            process.kill()
            pytest.fail("the script did not get ready:\n" + "\n".join(process.communicate()))
        deadline = time.monotonic() + WAIT
        while not ready_to_stop() and time.monotonic() < deadline:
            time.sleep(0.01)
        start = time.monotonic()
        process.send_signal(signum)
        out, err = process.communicate(timeout=WAIT)
        took = time.monotonic() - start
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    reader.join(WAIT)
    return process, out, err, marks, took


def run_serve_and_stop(upstream, tmp_path, stop, in_flight="", level=logging.INFO, log_format="json", held=False):
    """Runs serve() in a fresh process that logs in `log_format` at `level`, with a client that makes one
    call and then leaves `in_flight` called; stops it by `stop` once that call has reached the upstream:
    a SIGTERM, a cancellation of the task awaiting serve, or of a cancel scope around it. `held`: the
    event streams do not end when the server stops. Returns the process, its output, its marks and the
    time it took to end after the stop."""
    script = tmp_path / "serve.py"
    script.write_text(SERVE_SCRIPT)
    stalls = len(upstream.stalls)
    return run_and_stop(
        [sys.executable, str(script), upstream.url, str(free_port()), in_flight, str(level), "held" if held else ""],
        {**os.environ, "LOG_FORMAT": log_format},
        {"sigterm": signal.SIGTERM, "cancel": signal.SIGUSR1, "scope": signal.SIGUSR2}[stop],
        lambda: not in_flight or len(upstream.stalls) > stalls)


def test_sigterm_ends_the_process_cleanly(upstream, tmp_path):
    process, out, err, marks, _ = run_serve_and_stop(upstream, tmp_path, "sigterm", log_format="text")
    assert process.returncode == 0, err
    assert marks == ["x:1", "ready", "restored"] and "Traceback" not in out + err


@pytest.mark.parametrize("stop, in_flight", [
    ("sigterm", ""), ("sigterm", "stall"), ("cancel", ""), ("cancel", "stall"), ("scope", "stall")])
def test_a_stop_writes_only_json_records_and_no_error(upstream, tmp_path, stop, in_flight):
    process, out, err, marks, took = run_serve_and_stop(upstream, tmp_path, stop, in_flight)
    assert process.returncode == 0, err
    assert marks == ["x:1", "ready"] + (["cancelled"] if stop == "cancel" else []) + ["restored"]
    # The upstream's answer would take WAIT seconds: the stop does not wait for it.
    assert took < WAIT / 2
    records = [json.loads(line) for line in (out + err).splitlines()]
    assert not [r for r in records if r["level"] not in ("DEBUG", "INFO")]
    assert "Traceback" not in out + err and not [r for r in records if "color_message" in r]
    server = [r["message"] for r in records if r["name"] == "uvicorn.error"]
    assert server[0].startswith("Started server process [") and server[-1].startswith("Finished server process [")
    assert {"Application startup complete.", "Shutting down", "Application shutdown complete."} <= set(server)
    access = [r["message"] for r in records if r["name"] == "uvicorn.access"]
    assert any(line.endswith(' - "POST /mcp HTTP/1.1" 200') for line in access)


@pytest.mark.parametrize("stop", ["sigterm", "cancel"])
def test_open_connections_hold_a_stop_no_longer_than_its_bound(upstream, tmp_path, stop):
    process, out, err, marks, took = run_serve_and_stop(upstream, tmp_path, stop, "stall", held=True)
    assert process.returncode == 0, err
    assert marks == ["x:1", "ready"] + (["cancelled"] if stop == "cancel" else []) + ["restored"]
    assert took < WAIT / 2
    # The web server reports the requests it cut off.
    records = [json.loads(line) for line in (out + err).splitlines()]
    assert "timeout graceful shutdown exceeded" in "".join(r["message"] for r in records if r["level"] == "ERROR")


@pytest.mark.parametrize("stop", ["sigterm", "cancel"])
def test_above_critical_the_server_writes_nothing(upstream, tmp_path, stop):
    process, out, err, marks, _ = run_serve_and_stop(upstream, tmp_path, stop, "stall", logging.CRITICAL + 1)
    assert process.returncode == 0, err
    assert marks[-1] == "restored" and (out, err) == ("", "")


SERVE_AGAIN_SCRIPT = """
import asyncio, os, signal, sys
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

upstream_url, ports, wait = sys.argv[1], [int(port) for port in sys.argv[2:4]], float(sys.argv[4])
route = MCPToolAdapterConfig(name="find", upstream_tool="lookup_records", description="d",
                             input_mapping={"term": "text", "limit": "max_results"})

async def serve_call_and_stop(port):
    serving = asyncio.create_task(MCPServerAdapter(upstream_url, [route]).serve(port=port))
    await listening(port, serving)
    async with asyncio.timeout(wait):
        async with streamable_http_client(f"http://127.0.0.1:{port}/mcp") as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                found = await session.call_tool("find", {"term": "x", "limit": 1})
    print(found.content[0].text, flush=True)
    os.kill(os.getpid(), signal.SIGTERM)
    await serving

async def main():
    for port in ports:
        await serve_call_and_stop(port)
""" + LISTENING + """
asyncio.run(main())
"""


def test_serve_answers_again_after_a_signal_ended_it(upstream, tmp_path):
    # The event streams that carry the answers end when their server stops; a server stopped by a signal
    # must not leave the next one in the process ending its streams before they answer.
    script = tmp_path / "serve_again.py"
    script.write_text(SERVE_AGAIN_SCRIPT)
    process = subprocess.run([sys.executable, str(script), upstream.url, str(free_port()), str(free_port()),
                              str(WAIT / 4)], capture_output=True, text=True, timeout=WAIT,
                             env={**os.environ, "LOG_FORMAT": "json"})
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines()[-2:] == ["x:1", "x:1"]


# Run with the hostile key's helpers: naming the logger after the adapter's class meets the key in the
# metaclass's dict, which moves the adapter to another class and collects the old one.
CLASS_RELEASED_DURING_NAME_LOOKUP = """
from vexa_core.adapters.mcp import MCPServerAdapter


class Other(MCPServerAdapter):
    pass


key = swapping_key("__name__", lambda: setattr(adapter, "__class__", Other))
cls = type("Meta", (type,), {key: None})("".join(["Hos", "tile"]), (MCPServerAdapter,), {})
adapter = cls.__new__(cls)
del cls
key.arm()
MCPServerAdapter.__init__(adapter, "http://127.0.0.1:1/mcp", [])
show(adapter._logger.name)
gc.collect()
show(adapter._logger.name)
"""


def test_logger_named_after_the_class_held_while_read(run_hostile):
    """The logger is named after the adapter's class while a look-up may assign its __class__: the class
    read first is held, as `type(self).__name__` holds it."""
    assert run_hostile(CLASS_RELEASED_DURING_NAME_LOOKUP) == [repr("Hostile")] * 2
