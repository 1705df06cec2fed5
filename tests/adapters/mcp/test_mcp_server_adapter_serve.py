"""Several adapters serving in one process, and upstream failures reported in exception groups of odd classes."""

import asyncio
import json
import os
import signal
import subprocess
import sys

import anyio
import httpx
import pytest

import vexa_core.adapters.mcp.mcp_server_adapter as adapter_module
from vexa_core.adapters.mcp import MCPServerAdapter, UpstreamToolError
from test_mcp_server_adapter import (FIND, LISTENING, WAIT, ServerThread, Upstream, client_session, failing_transport,
                                     free_port, route, run_and_stop, serving, text_of)


class HoldingUpstream(Upstream):
    """An upstream whose `hold` answers once `release` was called with the same key (within WAIT seconds),
    and whose `holding` says whether a call of `hold` with that key waits."""

    def __init__(self):
        super().__init__()
        waiting, released = set(), {}

        @self.mcp.tool()
        async def hold(key: str) -> str:
            """Answers the key once it is released."""
            waiting.add(key)
            with anyio.fail_after(WAIT):
                await released.setdefault(key, anyio.Event()).wait()
            return f"released {key}"

        @self.mcp.tool()
        async def release(key: str) -> str:
            """Releases the calls of `hold` with the key."""
            released.setdefault(key, anyio.Event()).set()
            return "ok"

        @self.mcp.tool()
        async def holding(key: str) -> bool:
            """Whether a call of `hold` with the key has begun."""
            return key in waiting


@pytest.fixture(scope="module")
def upstreams():
    """Two upstream servers, each with its own port."""
    first, second = HoldingUpstream(), HoldingUpstream()
    with ServerThread(first.mcp.streamable_http_app()) as one, ServerThread(second.mcp.streamable_http_app()) as two:
        first.url, second.url = f"http://127.0.0.1:{one.port}/mcp", f"http://127.0.0.1:{two.port}/mcp"
        yield first, second


@pytest.fixture
def anyio_backend():
    return "asyncio"


# What the scripts below share: a mark in the file of their marks, and a session of a client on a server.
MARKS_AND_SESSIONS = """
def mark(**fields):
    marks.write(json.dumps(fields) + "\\n")

@contextlib.asynccontextmanager
async def session_of(url):
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session
"""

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

""" + MARKS_AND_SESSIONS + """
async def find(port, term):
    async with session_of(f"http://127.0.0.1:{port}/mcp") as session:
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
        sessions = [await stack.enter_async_context(session_of(f"http://127.0.0.1:{port}/mcp")) for port in ports]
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


# The start of a script that run_script runs: its arguments past the upstream's URL, the two ports and the
# plan, its marks, and a session of a client.
SCRIPT_START = """
import asyncio, contextlib, json, logging, signal, sys, uuid
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from sse_starlette.sse import AppStatus
from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

upstream_url, ports, plan = sys.argv[1], [int(port) for port in sys.argv[2:4]], sys.argv[4]
marks, wait = open(sys.argv[5], "w", buffering=1), float(sys.argv[6])
# The test's own clients warn when the server they talk to has gone; only the answers are under test.
logging.getLogger("mcp.client.streamable_http").setLevel(logging.ERROR)
""" + MARKS_AND_SESSIONS

CANCEL_BESIDE_A_CALL_SCRIPT = SCRIPT_START + """
before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
routes = [MCPToolAdapterConfig(name="hold", upstream_tool="hold", description="d", input_mapping={"key": "key"})]

async def main():
    serving = [asyncio.create_task(MCPServerAdapter(upstream_url, routes).serve(port=port)) for port in ports]
    async with asyncio.timeout(wait):
        for port, task in zip(ports, serving):
            await listening(port, task)
    key = uuid.uuid4().hex
    async with contextlib.AsyncExitStack() as stack:
        upstream = await stack.enter_async_context(session_of(upstream_url))
        # Sessions left open, each with its event stream, on the first adapter or on both.
        for port in ports[:{"first": 1, "both": 2}.get(plan, 0)]:
            await stack.enter_async_context(session_of(f"http://127.0.0.1:{port}/mcp"))
        first = await stack.enter_async_context(session_of(f"http://127.0.0.1:{ports[0]}/mcp"))
        calling = asyncio.create_task(first.call_tool("hold", {"key": key}))
        async with asyncio.timeout(wait):
            while not (await upstream.call_tool("holding", {"key": key})).structuredContent["result"]:
                await asyncio.sleep(0.01)
        serving[1].cancel()
        async with asyncio.timeout(wait):
            await asyncio.gather(serving[1], return_exceptions=True)
        mark(cancelled=serving[1].cancelled())
        await upstream.call_tool("release", {"key": key})
        try:
            async with asyncio.timeout(wait):
                mark(answer=(await calling).content[0].text == f"released {key}")
        except TimeoutError:
            mark(answer="none")
        serving[0].cancel()
        async with asyncio.timeout(wait):
            await asyncio.gather(serving[0], return_exceptions=True)
""" + LISTENING + """
asyncio.run(main())
mark(restored=(signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == before,
     streams_flag=AppStatus.should_exit)
"""


SERVE_AFTER_A_SIGNAL_SCRIPT = SCRIPT_START + """
if plan == "held":
    # The event streams no longer end when a server stops: the first one's open session holds its shutdown
    # for its whole limit, well after the second has begun.
    AppStatus.disable_automatic_graceful_drain()
received = []
signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
route = MCPToolAdapterConfig(name="find", upstream_tool="lookup_records", description="d",
                             input_mapping={"term": "text", "limit": "max_results"})

async def find(port, term):
    try:
        async with asyncio.timeout(wait), session_of(f"http://127.0.0.1:{port}/mcp") as session:
            return (await session.call_tool("find", {"term": term, "limit": 1})).content[0].text
    except Exception as exc:
        return repr(exc)

async def main():
    first = asyncio.create_task(MCPServerAdapter(upstream_url, [route]).serve(port=ports[0]))
    async with asyncio.timeout(wait):
        await listening(ports[0], first)
    async with session_of(f"http://127.0.0.1:{ports[0]}/mcp"):
        signal.raise_signal(signal.SIGTERM)  # handled before the next line runs
        second = asyncio.create_task(MCPServerAdapter(upstream_url, [route]).serve(port=ports[1]))
        async with asyncio.timeout(wait):
            await listening(ports[1], second)
        mark(first_stopping=not first.done())
        async with asyncio.timeout(wait):
            mark(first=repr(await first))
    mark(answer=await find(ports[1], "z"), serving=not second.done())
    signal.raise_signal(signal.SIGTERM)
    async with asyncio.timeout(wait):
        mark(second=repr(await second))
""" + LISTENING + """
asyncio.run(main())
mark(restored=(signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == before,
     streams_flag=AppStatus.should_exit)
signal.raise_signal(signal.SIGINT)  # a later signal reaches the handler from before serving
mark(received=received)
"""


def run_script(tmp_path, script, *args):
    """Runs `script` in a fresh process with `args`, then the file for its marks and the bound of each of its
    waits; returns its exit code, its marks (the JSON objects it wrote, merged in one dict) and its output."""
    path, marks = tmp_path / "script.py", tmp_path / "marks"
    path.write_text(script)
    process = subprocess.run([sys.executable, str(path), *map(str, args), str(marks), str(WAIT / 6)],
                             capture_output=True, text=True, timeout=WAIT)
    lines = marks.read_text().splitlines() if marks.exists() else []
    merged = {key: value for line in lines for key, value in json.loads(line).items()}
    return process.returncode, merged, process.stdout + process.stderr


class TestOneServeStopping:
    # A server that stops while another serves on leaves the other's event streams alone: a call in flight
    # there still gets its answer. Idle sessions on the cancelled one hold its stop up to its limit.
    @pytest.mark.parametrize("idle", ["none", "first", "both"])
    def test_a_cancel_beside_a_call_in_flight(self, upstreams, tmp_path, idle):
        returncode, marks, err = run_script(tmp_path, CANCEL_BESIDE_A_CALL_SCRIPT, upstreams[0].url, free_port(),
                                            free_port(), idle)
        assert returncode == 0, err
        assert marks == {"cancelled": True, "answer": True, "restored": True, "streams_flag": False}

    # A signal stops the serve() calls running when it is handled, not one begun after it: that one answers,
    # and the next signal stops it.
    @pytest.mark.parametrize("plan", ["", "held"])
    def test_a_serve_begun_after_a_signal_serves_on(self, upstreams, tmp_path, plan):
        returncode, marks, err = run_script(tmp_path, SERVE_AFTER_A_SIGNAL_SCRIPT, upstreams[0].url, free_port(),
                                            free_port(), plan)
        assert returncode == 0, err
        # Held, the first server surely still stops when the second begins; else it may have stopped already.
        assert marks.pop("first_stopping") or plan != "held"
        assert marks == {"first": "None", "answer": "z:1", "serving": True, "second": "None", "restored": True,
                         "streams_flag": False, "received": [signal.SIGINT]}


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


class KeptGroup(ExceptionGroup):
    """A group whose `exceptions` is a new group of its class at each read, which it keeps: members
    without end, none of them freed while the group lives."""

    @property
    def exceptions(self):
        member = KeptGroup("kept", [ValueError("inner")])
        self.__dict__.setdefault("kept", []).append(member)
        return (member,)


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
        (lambda: KeptGroup("kept", [ValueError("inner")]), "kept (1 sub-exception)", None),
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

    @pytest.mark.parametrize("error, message", [
        (odd_group(lambda self: "not a tuple"), "odd (1 sub-exception)"),
        (KeptGroup("kept", [ValueError("inner")]), "kept (1 sub-exception)"),
    ])
    async def test_a_client_gets_an_error_result(self, monkeypatch, error, message):
        monkeypatch.setattr(adapter_module, "streamable_http_client", failing_transport(error))
        adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [route("find", "lookup_records", FIND)])
        async with serving(adapter) as url, client_session(url) as session:
            async with asyncio.timeout(WAIT):
                result = await session.call_tool("find", {"term": "x", "limit": 1})
        assert result.isError
        assert text_of(result).endswith(f"Upstream tool 'lookup_records' failed: {message}")
