import asyncio
import importlib
import inspect
import logging
from typing import Any

import anyio
import pytest
from mcp import types
from mcp.server.lowlevel import Server
from mcp.shared.memory import create_connected_server_and_client_session

from vexa_core.adapters.tool import from_mcp_tool
from vexa_core.schema import Tool, load_mcp_tools

tool_module = importlib.import_module("vexa_core.schema.tool")

SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}}


def mcp_tool(name, **extra):
    return types.Tool(name=name, description=f"The {name} tool.", inputSchema=SCHEMA, **extra)


class FakeServer:
    """A real SDK server whose listing comes in pages; `cursors` gives each page's nextCursor."""

    def __init__(self, pages, cursors=None):
        self.pages = pages
        self.cursors = cursors or [str(i + 1) if i + 1 < len(pages) else None for i in range(len(pages))]
        self.listings = []
        self.calls = []
        self.server = Server("fake")

        @self.server.list_tools()
        async def list_tools(request: types.ListToolsRequest) -> types.ListToolsResult:
            cursor = request.params.cursor if request is not None and request.params else None
            self.listings.append(cursor)
            page = int(cursor) if cursor else 0
            return types.ListToolsResult(tools=self.pages[page], nextCursor=self.cursors[page])

        @self.server.call_tool(validate_input=False)
        async def call_tool(name: str, arguments: dict[str, Any]):
            self.calls.append((name, arguments))
            if name == "broken":
                return types.CallToolResult(isError=True, content=[
                    types.TextContent(type="text", text="first problem"),
                    types.ImageContent(type="image", data="AAAA", mimeType="image/png"),
                    types.TextContent(type="text", text="second problem"),
                ])
            return [types.TextContent(type="text", text=f"{name} got {sorted(arguments.items())}")]

    def run(self, body):
        async def main():
            with anyio.fail_after(20):
                async with create_connected_server_and_client_session(self.server) as session:
                    return await body(session)

        return asyncio.run(main())


THREE_PAGES = [[mcp_tool("one")], [], [mcp_tool("three")]]


class Endless:
    """A sequence without end: item i is made on reading it."""

    def __init__(self, make):
        self.make = make

    def __getitem__(self, i):
        return self.make(i)


class TestLoadMcpTools:
    def test_no_tools(self):
        assert FakeServer([[]]).run(load_mcp_tools) == []

    def test_every_page_in_order(self):
        server = FakeServer([[mcp_tool("one"), mcp_tool("two")], [], [mcp_tool("three")]])
        tools = server.run(load_mcp_tools)
        assert server.listings == [None, "1", "2"]
        assert [t.name for t in tools] == ["one", "two", "three"]
        assert [t.meta for t in tools] == [{"source": "mcp", "mcp_tool": n} for n in ("one", "two", "three")]
        assert all(type(t) is Tool and t.is_async and t.input_schema == SCHEMA for t in tools)

    def test_a_cursor_already_followed_ends_the_listing(self):
        server = FakeServer([[mcp_tool("one")], [mcp_tool("two")]], cursors=["1", "1"])
        assert [t.name for t in server.run(load_mcp_tools)] == ["one", "two"]
        assert server.listings == [None, "1"]

    def test_page_limit(self):
        assert tool_module.MAX_MCP_TOOL_PAGES == 1000

    @pytest.mark.parametrize("limit, pages, cursors, listings", [
        (3, THREE_PAGES, None, [None, "1", "2"]),
        (2, [[mcp_tool("one")], [mcp_tool("three")]], ["1", "1"], [None, "1"]),
    ])
    def test_a_listing_that_ends_within_the_limit(self, monkeypatch, limit, pages, cursors, listings):
        monkeypatch.setattr(tool_module, "MAX_MCP_TOOL_PAGES", limit)
        server = FakeServer(pages, cursors)
        assert [t.name for t in server.run(load_mcp_tools)] == ["one", "three"]
        assert server.listings == listings

    @pytest.mark.parametrize("limit, pages, cursors, listings", [
        (2, THREE_PAGES, None, [None, "1"]),
        (5, Endless(lambda i: [mcp_tool(f"t{i}")]), Endless(lambda i: str(i + 1)), [None, "1", "2", "3", "4"]),
    ])
    def test_a_listing_that_does_not_end_within_the_limit_fails(self, monkeypatch, limit, pages, cursors, listings):
        monkeypatch.setattr(tool_module, "MAX_MCP_TOOL_PAGES", limit)
        server = FakeServer(pages, cursors)

        async def body(session):
            with pytest.raises(RuntimeError) as info:
                await load_mcp_tools(session)
            return str(info.value)

        assert server.run(body) == (
            f"MCP tool listing exceeded {limit} pages (MAX_MCP_TOOL_PAGES): the server keeps announcing new cursors")
        assert server.listings == listings


class TestFromMcpTool:
    def test_fields(self):
        listed = mcp_tool("one", title="One", outputSchema={"type": "object"},
                          annotations=types.ToolAnnotations(readOnlyHint=True))
        t = FakeServer([[listed]]).run(lambda session: _convert(session, listed))
        assert (t.name, t.description, t.input_schema) == ("one", "The one tool.", SCHEMA)
        assert (t.title, t.output_schema, t.annotations) == (None, None, None)
        assert t.meta == {"source": "mcp", "mcp_tool": "one"}
        assert t.func.__qualname__ == "from_mcp_tool.<locals>._invoke_mcp"
        assert inspect.iscoroutinefunction(t.func)
        assert str(inspect.signature(t)) == "(**kwargs: Any) -> Any"

    def test_invoke_calls_the_tool_once_with_exactly_the_arguments(self):
        server = FakeServer([[mcp_tool("one")]])

        async def body(session):
            (t,) = await load_mcp_tools(session)
            return await t.invoke(a=1, b="x")

        result = server.run(body)
        assert server.calls == [("one", {"a": 1, "b": "x"})]
        assert isinstance(result, types.CallToolResult) and not result.isError
        assert result.content[0].text == "one got [('a', 1), ('b', 'x')]"

    def test_error_result_is_a_failure(self, log_records):
        records = log_records("Tool")
        server = FakeServer([[mcp_tool("broken")]])

        async def body(session):
            (t,) = await load_mcp_tools(session)
            with pytest.raises(RuntimeError) as info:
                await t.invoke(a=1)
            return info.value

        error = server.run(body)
        assert str(error) == "first problem\nsecond problem"
        assert [r.getMessage() for r in records if r.levelno == logging.ERROR] == [
            "Tool 'broken' failed with error: first problem\nsecond problem"]
        assert not any("completed successfully" in r.getMessage() for r in records)

    def test_direct_call_returns_the_coroutine(self):
        async def body(session):
            (t,) = await load_mcp_tools(session)
            coroutine = t(a=1)
            assert asyncio.iscoroutine(coroutine)
            result = await coroutine
            with pytest.raises(TypeError):
                t(1)
            return result

        assert FakeServer([[mcp_tool("one")]]).run(body).content[0].text == "one got [('a', 1)]"

    def test_class_method_and_function_agree_and_ignore_the_subclass(self):
        class MyTool(Tool):
            pass

        listed = mcp_tool("one")

        async def body(session):
            return MyTool.from_mcp(session, listed), from_mcp_tool(session, listed)

        via_class, via_function = FakeServer([[listed]]).run(body)
        assert type(via_class) is Tool
        assert via_class.model_dump(exclude={"func"}) == via_function.model_dump(exclude={"func"})
        assert via_class.func is not via_function.func

    def test_schema_that_is_not_a_mapping_fails(self):
        class Listed:
            name, description, inputSchema = "odd", None, ["not", "a", "mapping"]

        with pytest.raises(ValueError, match="input_schema must be a dict or Pydantic model"):
            from_mcp_tool(object(), Listed())


async def _convert(session, listed):
    return from_mcp_tool(session, listed)
