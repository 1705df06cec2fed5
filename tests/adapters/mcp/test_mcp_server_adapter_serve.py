"""Several adapters serving in one process, and upstream failures reported in exception groups of odd classes."""

import json
import os
import signal
import sys

import httpx
import pytest

import vexa_core.adapters.mcp.mcp_server_adapter as adapter_module
from vexa_core.adapters.mcp import MCPServerAdapter, UpstreamToolError
from test_mcp_server_adapter import (FIND, LISTENING, ServerThread, Upstream, client_session, failing_transport, free_port,
                                     route, run_and_stop, serving, text_of)


@pytest.fixture(scope="module")
def upstreams():
    """Two upstream servers, each with its own port."""
    first, second = Upstream(), Upstream()
    with ServerThread(first.mcp.streamable_http_app()) as one, ServerThread(second.mcp.streamable_http_app()) as two:
        first.url, second.url = f"http://127.0.0.1:{one.port}/mcp", f"http://127.0.0.1:{two.port}/mcp"
        yield first, second


@pytest.fixture
def anyio_backend():
    return "asyncio"


TWO_SERVES_SCRIPT = """
import asyncio, contextlib, json, logging, os, signal, sys
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from sse_starlette.sse import AppStatus
from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

urls, ports, plan, marks_fd = sys.argv[1:3], [int(port) for port in sys.argv[3:5]], sys.argv[5], int(sys.argv[6])
if plan == "held":
    # The event streams no longer end when a server stops: the open connections hold its shutdown.
    AppStatus.disable_automatic_graceful_drain()
# The test's own client warns when the server it talks to has gone; only the servers' output is under test.
logging.getLogger("mcp.client.streamable_http").setLevel(logging.ERROR)
marks = os.fdopen(marks_fd, "w", buffering=1)  # the script's own marks, apart from the process's output
received = []
signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
routes = [MCPToolAdapterConfig(name="find", upstream_tool="lookup_records", description="d",
                               input_mapping={"term": "text", "limit": "max_results"}),
          MCPToolAdapterConfig(name="stall", upstream_tool="stall", description="d")]

def mark(**fields):
    marks.write(json.dumps(fields) + "\\n")

@contextlib.asynccontextmanager
async def session_of(port):
    async with streamable_http_client(f"http://127.0.0.1:{port}/mcp") as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session

async def find(port, term):
    async with session_of(port) as session:
        return (await session.call_tool("find", {"term": term, "limit": 1})).content[0].text

async def main():
    serving = [asyncio.create_task(MCPServerAdapter(url, routes).serve(port=port)) for url, port in zip(urls, ports)]
    for port, task in zip(ports, serving):
        await listening(port, task)
    mark(answers=[await find(port, f"x{i}") for i, port in enumerate(ports)])
    if plan.startswith("cancel"):
        # One serve() ends first, cancelled; the other serves on, and a signal then ends it.
        gone = 0 if plan == "cancel first" else 1
        serving[gone].cancel()
        await asyncio.gather(serving[gone], return_exceptions=True)
        mark(cancelled=serving[gone].cancelled(), answer=await find(ports[1 - gone], "y"))
        serving, ports[:] = [serving[1 - gone]], [ports[1 - gone]]
    async with contextlib.AsyncExitStack() as stack:
        sessions = [await stack.enter_async_context(session_of(port)) for port in ports]
        calling = [asyncio.create_task(session.call_tool("stall", {})) for session in sessions]
        marks.write("ready\\n")
        ended = await asyncio.gather(*serving, return_exceptions=True)
    mark(ended=[repr(outcome) for outcome in ended])
""" + LISTENING + """
asyncio.run(main())
mark(restored=(signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == before)
signal.raise_signal(signal.SIGINT)  # a later signal reaches the handler from before serving
mark(received=received)
"""


def run_two_serves(upstreams, tmp_path, plan, signum):
    """Runs two adapters, each in front of its own upstream, in one fresh process that logs JSON lines; once
    each has answered a call and has a call in flight upstream (`plan` "cancel first" or "cancel second": once
    one of them was cancelled and the other answered again), sends the process `signum`. `plan` "held": the
    event streams do not end when a server stops. Returns the process's exit code, its records, its marks
    but "ready" merged in one dict, and its error output."""
    script = tmp_path / "two_serves.py"
    script.write_text(TWO_SERVES_SCRIPT)
    stalls = sum(len(upstream.stalls) for upstream in upstreams)
    in_flight = 1 if plan.startswith("cancel") else 2
    process, out, err, lines, _ = run_and_stop(
        [sys.executable, str(script), *(upstream.url for upstream in upstreams), str(free_port()), str(free_port()),
         plan], {**os.environ, "LOG_FORMAT": "json"}, signum,
        lambda: sum(len(upstream.stalls) for upstream in upstreams) - stalls >= in_flight)
    marks = {key: value for line in lines if line != "ready" for key, value in json.loads(line).items()}
    return process.returncode, [json.loads(line) for line in (out + err).splitlines()], marks, err


def web_server_errors(records):
    """What the web servers logged above INFO (the MCP server's own errors at the end of a client's session
    are not under test)."""
    return [r["message"] for r in records if r["name"] == "uvicorn.error" and r["level"] != "INFO"]


class TestServesOfOneProcess:
    @pytest.mark.parametrize("plan, signum", [
        pytest.param("", signal.SIGTERM, id="SIGTERM"), pytest.param("", signal.SIGINT, id="SIGINT"),
        # Each server then waits for its open connections as long as its limit allows: both wait at once.
        pytest.param("held", signal.SIGTERM, id="SIGTERM, streams held")])
    def test_one_signal_ends_every_serve(self, upstreams, tmp_path, plan, signum):
        returncode, records, marks, err = run_two_serves(upstreams, tmp_path, plan, signum)
        assert returncode == 0, err
        assert marks == {"answers": ["x0:1", "x1:1"], "ended": ["None", "None"], "restored": True,
                         "received": [signal.SIGINT]}
        server = [r["message"] for r in records if r["name"] == "uvicorn.error"]
        stopping = [i for i, message in enumerate(server) if message == "Shutting down"]
        finished = [i for i, message in enumerate(server) if message.startswith("Finished server process [")]
        assert len(stopping) == len(finished) == 2
        errors = web_server_errors(records)
        if plan == "held":
            # The second server began to stop before the first had done, and both cut their requests short.
            assert stopping[1] < finished[0]
            assert len([e for e in errors if "timeout graceful shutdown exceeded" in e]) == 2
        else:
            # The event streams of both servers ended with the signal: neither had to cut a request short.
            assert errors == []

    @pytest.mark.parametrize("plan", ["cancel first", "cancel second"])
    def test_the_serve_left_answers_and_a_signal_ends_it(self, upstreams, tmp_path, plan):
        returncode, records, marks, err = run_two_serves(upstreams, tmp_path, plan, signal.SIGTERM)
        assert returncode == 0, err
        assert marks == {"answers": ["x0:1", "x1:1"], "cancelled": True, "answer": "y:1", "ended": ["None"],
                         "restored": True, "received": [signal.SIGINT]}
        assert web_server_errors(records) == []


def odd_group(exceptions, message="odd"):
    """A group of one ValueError, of a class whose `exceptions` is what `exceptions(group)` gives."""
    cls = type("OddGroup", (ExceptionGroup,), {"exceptions": property(exceptions)})
    return cls(message, [ValueError("inner")])


class LyingList(list):
    """A list whose own length and iteration say other than what it holds."""

    def __len__(self):
        return 10**9

    def __iter__(self):
        while True:
            yield ValueError("more")


ITSELF = lambda error: error  # noqa: E731
FIRST = lambda error: error.exceptions[0]  # noqa: E731


@pytest.mark.anyio
class TestOddExceptionGroups:
    @pytest.mark.parametrize("make_error, message, cause", [
        # a group whose `exceptions` gives nothing to step into is the failure itself
        (lambda: odd_group(lambda self: "not a tuple"), "odd (1 sub-exception)", ITSELF),
        (lambda: odd_group(lambda self: ()), "odd (1 sub-exception)", ITSELF),
        (lambda: odd_group(lambda self: [1, ValueError("v")]), "odd (1 sub-exception)", ITSELF),
        (lambda: ExceptionGroup("outer", [odd_group(lambda self: None)]), "odd (1 sub-exception)", FIRST),
        # a walk that would go on for ever ends
        (lambda: odd_group(lambda self: (self,)), "odd (1 sub-exception)", ITSELF),
        (lambda: odd_group(lambda self: (odd_group(type(self).exceptions.fget, "deeper"),)),
         "deeper (1 sub-exception)", None),
        # a list is read by what it holds, not by what its class says of it
        (lambda: odd_group(lambda self: LyingList([httpx.ConnectError("down")])), "down", None),
    ])
    async def test_the_failure_is_reported(self, monkeypatch, log_records, make_error, message, cause):
        error = make_error()
        monkeypatch.setattr(adapter_module, "streamable_http_client", failing_transport(error))
        records = log_records("MCPServerAdapter")
        handler = MCPServerAdapter("http://127.0.0.1:1/mcp", [])._build_tool_handler(
            route("find", "lookup_records", FIND))
        with pytest.raises(UpstreamToolError) as caught:
            await handler(term="x", limit=1)
        assert caught.value.message == message and isinstance(caught.value.__cause__, Exception)
        if cause is not None:
            assert caught.value.__cause__ is cause(error)
        assert [r.getMessage() for r in records] == [
            "Upstream tool call failed: tool=find upstream=lookup_records "
            f"url=http://127.0.0.1:1/mcp error={message}"]

    async def test_a_client_gets_an_error_result(self, monkeypatch):
        monkeypatch.setattr(adapter_module, "streamable_http_client",
                            failing_transport(odd_group(lambda self: "not a tuple")))
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [route("find", "lookup_records", FIND)])
        async with serving(adapter) as url, client_session(url) as session:
            result = await session.call_tool("find", {"term": "x", "limit": 1})
        assert result.isError
        assert text_of(result).endswith("Upstream tool 'lookup_records' failed: odd (1 sub-exception)")
