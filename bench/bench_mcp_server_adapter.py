"""One tool call through the MCP server adapter against the same call made directly to the upstream server.

Both servers run on loopback ports in background threads; the same client calls each. The adapter opens a
new upstream connection and session per call, so one call through it costs the front request plus five
upstream requests (initialize, the initialized notification with the event stream it opens, the call, the
tool listing a fresh client session makes to validate the result, and the session's close) where the direct
call costs one.

The adapter also redacts the URLs in its upstream client's log lines and in network error texts, on the event
loop, over text the upstream controls: that redaction runs over 200,000 characters without a URL against a
plain linear scan of the same text.
"""

import asyncio
import logging
import re
import socket
import threading
import time

import uvicorn
from harness import Result, compare
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from mcp.server.fastmcp import FastMCP

from vexa_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig
from vexa_core.adapters.mcp.mcp_server_adapter import _redact_urls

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
    assert _redact_urls(plain) == plain and _redact_urls(marked) == marked
    return [
        compare("URL redaction, 200,000 characters without '://' vs. str.find",
                lambda: _redact_urls(plain), lambda: plain.find("://"), number=20, target=1.2),
        compare("URL redaction, 200,000 scheme characters then '://' vs. a linear regex scan",
                lambda: _redact_urls(marked), lambda: token.findall(marked), number=5, target=3.0),
    ]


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
            *redaction()]
