"""One tool call through the MCP server adapter against the same call made directly to the upstream server.

Both servers run on loopback ports in background threads; the same client calls each. The adapter opens a
new upstream connection and session per call, so one call through it costs the front request plus five
upstream requests (initialize, the initialized notification with the event stream it opens, the call, the
tool listing a fresh client session makes to validate the result, and the session's close) where the direct
call costs one.

The adapter also redacts the URLs in its upstream client's log lines and in network error texts, on the event
loop, over text the upstream controls: that redaction runs over 200,000 characters without a URL against a
plain linear scan of the same text. It hides the secrets of the upstream URL in an upstream's error text, on
the loop that serves every client: the longest the loop waits while a call with a 1 MB error text of ordinary
words, of dots, or of "..." after every character (a cut secret's end is looked for beside each) goes through
the adapter, against the same call made directly, without redaction. The patterns of a URL whose token has
1,000 characters are built once per URL, against compiling the token's plain pattern.
"""

import asyncio
import logging
import random
import re
import socket
import string
import threading
import time

import uvicorn
from harness import Result, compare
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult, TextContent

from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig, UpstreamToolError
from vexa_core.adapters.mcp._redaction import redact_urls, upstream_redaction

CALLS = 100
ROUNDS = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(app):
    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    threading.Thread(target=server.run, daemon=True).start()
    deadline = time.monotonic() + 20
    while not server.started:
        if time.monotonic() > deadline:
            raise RuntimeError("server did not start")
        time.sleep(0.02)
    return server, f"http://127.0.0.1:{port}/mcp"


async def timed_calls(url, tool, arguments):
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool(tool, arguments)  # warm-up
            start_time = time.perf_counter()
            for _ in range(CALLS):
                await session.call_tool(tool, arguments)
            return (time.perf_counter() - start_time) / CALLS


REDACTED_LENGTH = 200_000


def redaction():
    """One run of scheme characters, the text that a scan from every position of the run takes quadratic
    time over: without "://" (found by the plain search the redaction starts with), and with "://" at its
    end, so that the URL pattern itself runs, against a linear pattern that takes the whole text as one
    token."""
    plain = "a" * REDACTED_LENGTH
    marked = "a" * (REDACTED_LENGTH - 3) + "://"
    token = re.compile(r"""[^\s'"<>]+""")
    assert redact_urls(plain) == plain and redact_urls(marked) == marked
    return [
        compare("URL redaction, 200,000 characters without '://' vs. str.find",
                lambda: redact_urls(plain), lambda: plain.find("://"), number=20, target=1.2),
        compare("URL redaction, 200,000 scheme characters then '://' vs. a linear regex scan",
                lambda: redact_urls(marked), lambda: token.findall(marked), number=5, target=3.0),
    ]


ERROR_TEXTS = {
    "ordinary words": "Rate limit exceeded: 10 requests per 1 minute. " * 21_277,
    "dots": "." * 1_000_000,
    "'...' after every character": "a..." * 250_000,
}
GAP_TARGETS = {"ordinary words": 2.0, "dots": 2.0, "'...' after every character": 5.0}


async def largest_loop_gap(call):
    """The longest the event loop goes without running a ticker task while `call()` is awaited."""
    gaps, done = [0.0], False

    async def ticker():
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    task = asyncio.create_task(ticker())
    await asyncio.sleep(0)
    await call()
    done = True
    await task
    return max(gaps)


def error_text_gaps():
    upstream = FastMCP("failing", log_level="ERROR")

    @upstream.tool()
    def fail(kind: str):
        return CallToolResult(content=[TextContent(type="text", text=ERROR_TEXTS[kind])], isError=True)

    server, url = start(upstream.streamable_http_app())
    secret_url = url.replace("http://", "http://agent:PW123456@") + "?token=Tk8Lq2Zp9WvXr&api_version=2&lang=en"
    handler = MCPServerAdapter(secret_url, [])._build_tool_handler(MCPToolAdapterConfig(
        name="fail", upstream_tool="fail", description="Fails.", input_mapping={"kind": "kind"}))

    async def through(kind):
        try:
            await handler(kind=kind)
        except UpstreamToolError:
            pass

    async def direct(kind):
        async with streamable_http_client(url) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                await session.call_tool("fail", {"kind": kind})

    results = []
    try:
        for kind in ERROR_TEXTS:
            gaps = {call: [] for call in (through, direct)}
            for _ in range(ROUNDS):
                for call in gaps:
                    gaps[call].append(asyncio.run(largest_loop_gap(lambda: call(kind))))
            results.append(Result(f"largest loop gap, 1 MB error text of {kind}, adapter vs. direct",
                                  min(gaps[through]), min(gaps[direct]), GAP_TARGETS[kind]))
    finally:
        server.should_exit = True
    return results


def long_token_patterns():
    rng = random.Random(7)
    token = "".join(rng.choice(string.ascii_letters + string.digits + "-_.") for _ in range(1000))
    url = f"http://agent:PW123456@127.0.0.1:1/mcp?token={token}&lang=en"
    build = upstream_redaction.__wrapped__
    plain = re.escape(token)
    return [compare("patterns of a URL with a 1,000-character token vs. re.compile of the token",
                    lambda: build(url), lambda: (re.purge(), re.compile(plain)), number=3, repeat=5, target=25.0)]


def run():
    # Per-request log lines to the console would dominate both sides.
    for name in ("httpx", "mcp"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    upstream = FastMCP("upstream", log_level="ERROR")

    @upstream.tool()
    def lookup_records(text: str, max_results: int) -> str:
        return f"{text}:{max_results}"

    upstream_server, upstream_url = start(upstream.streamable_http_app())
    # The adapter's own tools on a server of the same kind: serve() itself needs the main thread's loop.
    adapter = MCPServerAdapter(upstream_url, [MCPToolAdapterConfig(
        name="find", upstream_tool="lookup_records", description="Finds records.",
        input_mapping={"term": "text", "limit": "max_results"})])
    front = FastMCP("mcp-adapter", log_level="ERROR")
    adapter._register_tools(front)
    adapter_server, adapter_url = start(front.streamable_http_app())

    # The same route written the obvious way in Python: the baseline of the adapter's own code.
    python_front = FastMCP("python-adapter", log_level="ERROR")

    @python_front.tool(name="find", description="Finds records.")
    async def find(term, limit):
        async with streamable_http_client(upstream_url) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                result = await session.call_tool("lookup_records", {"text": term, "max_results": limit})
        return "\n".join(item.text for item in result.content if item.type == "text")

    python_server, python_url = start(python_front.streamable_http_app())
    try:
        through, direct, python = [], [], []
        for _ in range(ROUNDS):
            through.append(asyncio.run(timed_calls(adapter_url, "find", {"term": "x", "limit": 3})))
            direct.append(asyncio.run(timed_calls(upstream_url, "lookup_records", {"text": "x", "max_results": 3})))
            python.append(asyncio.run(timed_calls(python_url, "find", {"term": "x", "limit": 3})))
    finally:
        for server in (adapter_server, upstream_server, python_server):
            server.should_exit = True
    return [Result("tool call through the adapter vs. direct to the upstream", min(through), min(direct), 2.5),
            Result("tool call through the adapter vs. a Python adapter of the same route", min(through),
                   min(python), 1.0),
            *redaction(), *error_text_gaps(), *long_token_patterns()]
