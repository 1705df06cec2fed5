"""Upstream failures reported in exception groups of odd classes."""

import httpx
import pytest

import vexa_core.adapters.mcp.mcp_server_adapter as adapter_module
from vexa_core.adapters.mcp import MCPServerAdapter, UpstreamToolError
from test_mcp_server_adapter import FIND, client_session, failing_transport, route, serving, text_of


@pytest.fixture
def anyio_backend():
    return "asyncio"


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
