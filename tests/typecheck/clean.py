"""A user's program written from the README and the quickstart: both checkers must find nothing here."""

import asyncio
import functools
import importlib
import logging
from collections.abc import Awaitable, Callable, Collection, Coroutine, Sequence
from typing import Any, Protocol, assert_type

import numpy as np
from mcp.client.session import ClientSession
from pydantic import BaseModel, Field

from vexa_core.adapters.mcp import MCPToolAdapterConfig
from vexa_core.concurrency import P, R, T, asyncify, parallel_gather, syncify
from vexa_core.constants import EventLevel
from vexa_core.event import EventEmitter, Messenger
from vexa_core.event.handler import StreamEventHandler
from vexa_core.event.hook import JSONStringifyEventHook
from vexa_core.logging import LoggerManager
from vexa_core.observability import ComponentIOCaptureConfig, ContentCaptureConfig
from vexa_core.retry import RetryConfig, T as RetriedT, retry
from vexa_core.schema import (Chunk, Component, ContextConfig, DynamicComponent, Edge, Event, Graph, Lazy, Node, Tool,
                              load_mcp_tools, main, tool)
from vexa_core.schema.multimodal import AudioTranscript, VideoCaptionMetadata, VideoSegment
from vexa_core.schema.tool import P as ToolP, R as ToolR
from vexa_core.utils import ArgUsages, RunProfile, cosine

logger: logging.Logger = LoggerManager().get_logger("quickstart")

chunks = [
    Chunk(content="Paris is the capital of France.", metadata={"source": "atlas", "page": 12}, score=0.92),
    Chunk(content="The Seine flows through Paris.", metadata={"source": "rivers", "page": 3}, score=0.81),
]
config = ContextConfig(fields=["content", "metadata"], metadata_keys=["source"],
                       template="<doc>{context_json}\n{metadata_json}</doc>")
contexts: list[str] = [chunk.to_context(config) for chunk in chunks]
content: str | bytes | None = chunks[0].content
score: float | None = chunks[0].score

event_json: str = Event(value=b"\x00binary", level=EventLevel.WARN).model_dump_json(exclude={"timestamp"})
level: int = EventLevel.WARN


async def lookup(name: str) -> str:
    await asyncio.sleep(0)
    return f"{name}: ok"


async def lookup_all() -> list[str]:
    settings = RetryConfig(max_retries=3, base_delay=0.05, jitter=False)
    return await parallel_gather(*(retry(lookup, name, retry_config=settings) for name in ("a", "b", "c")),
                                 max_concurrency=2)


results: list[str] = asyncio.run(lookup_all())
answer: str = syncify(lookup)("d")


def blocking_square(x: int) -> int:
    return x * x


async def use_asyncify() -> int:
    return await asyncify(blocking_square)(3)


# A function made a coroutine function in a worker thread is a tool of its own.
threaded_square = tool(asyncify(blocking_square), name="square")


@retry()
async def flaky_once(name: str) -> str:
    return name


@retry(RetryConfig(max_retries=2))
async def flaky_configured(name: str) -> str:
    return name


async def use_retried() -> tuple[str, str]:
    return await flaky_once("x"), await flaky_configured("y")


# The modules' type variables serve the program's own generic helpers.
def traced(func: Callable[P, R]) -> Callable[P, R]:
    return func


def traced_tool_function(func: Callable[ToolP, ToolR]) -> Callable[ToolP, ToolR]:
    return func


def first(items: Sequence[T]) -> T:
    return items[0]


def last(items: Sequence[RetriedT]) -> RetriedT:
    return items[-1]


assert_type(traced(blocking_square)(2), int)
assert_type(traced_tool_function(blocking_square)(2), int)
assert_type(first(["a"]), str)
assert_type(last([1.5]), float)


Component.set_global_log_level(logging.INFO)


class Retrieve(Component):
    @main
    async def retrieve(self, query: str, **kwargs: object) -> list[str]:
        """Returns the passages that mention the query."""
        return [str(chunk.content) for chunk in chunks if query.lower() in str(chunk.content).lower()]


class Answer(Component):
    @main
    async def answer(self, query: str, passages: list[str], **kwargs: object) -> str:
        """Answers the query from the passages."""
        return f"{query}? " + " ".join(passages)


search: Tool = Retrieve().as_tool(name="search")
required: object = search.input_schema["required"]


@tool
async def find(query: str, limit: int = 3) -> list[str]:
    """Finds passages.

    Args:
        query: What to look for.
        limit: How many passages at most.
    """
    return [query] * limit


@tool(name="shout", description="Says it loudly.")
def shout(text: str) -> str:
    return text.upper()


tool_names: list[str] = [find.name, shout.name]
descriptions: list[str | None] = [find.description, shout.description]


async def pipeline(query: str) -> object:
    emitter = EventEmitter.with_console_handler()
    passages = await Retrieve().run(query=query, event_emitter=emitter)
    await Messenger("Found {count} passages about {query}").run(
        event_emitter=emitter, state_variables={"count": 1, "query": query})
    found = await find.invoke(query=query)
    return await Answer().run(query=query, passages=passages, found=found, event_emitter=emitter)


# Tools keep the decorated function's types, and are still `Tool` records.
def word_count(text: str, *, minimum: int = 0) -> int:
    return max(len(text.split()), minimum)


counter = tool(word_count, name="count_words")
assert_type(counter("two words"), int)
assert_type(shout("hi"), str)
toolbox: list[Tool] = [find, shout, counter, search]
counter_name: str = counter.name


async def use_tools() -> None:
    pending = assert_type(find("paris", limit=2), Coroutine[Any, Any, list[str]])
    assert_type(await pending, list[str])
    assert_type(await find.invoke(query="paris", limit=1), list[str])
    assert_type(await shout.invoke(text="hi"), str)
    assert_type(await counter.invoke(text="a b", minimum=1), int)
    assert_type(await threaded_square.invoke(x=4), int)


# Tools of different functions gathered as an agent takes them, in a list, a tuple or a dict, are `Tool`s as
# they are, also where a parameter wants a `list[Tool]`.
def describe(tools: Sequence[Tool]) -> list[str]:
    return [f"{t.name}: {t.description}" for t in tools]


def register(tools: list[Tool]) -> int:
    return len(tools)


tools = [find, shout, counter]
pair = (shout, counter)
registry = {"find": find, "shout": shout, "count": counter}
catalogue: list[str] = describe(tools) + describe(pair) + describe(list(registry.values())) + describe(toolbox)
listed_names: list[str] = [t.name for t in tools] + [t.name for t in registry.values()]
registered_count: int = register(tools) + register(list(pair))


# An agent's tool list or registry, started from decorated tools, takes the other tools it gathers later: a
# component's, one written by hand and those an MCP server lists. The literal is not annotated.
agent_tools = [find, shout]
agent_tools.append(Answer().as_tool(name="answer"))
agent_tools.append(Tool(name="echo", input_schema={"type": "object", "properties": {}}))
agent_registry = {"find": find}
agent_registry["answer"] = Answer().as_tool(name="answer")
agent_registry["echo"] = Tool(name="echo", input_schema={"type": "object"}, description="Echoes.")
agent_names: list[str] = [t.name for t in agent_tools] + list(agent_registry)


# The page limit of `load_mcp_tools` is set on its module, found by name.
setattr(importlib.import_module("vexa_core.schema.tool"), "MAX_MCP_TOOL_PAGES", 1000)


async def gather_server_tools(session: ClientSession) -> list[str]:
    agent_tools.extend(await load_mcp_tools(session))
    agent_registry.update({t.name: t for t in await load_mcp_tools(session)})
    return describe(agent_tools)


async def use_toolbox() -> list[object]:
    results: list[object] = [await t.invoke(text="two words") for t in pair]
    results.append(assert_type(await find.__wrapped__("paris", limit=1), list[str]))
    for name, registered in registry.items():
        if name == "find":
            results.append(await registered.invoke(query="paris"))
    return results


# A tool carries the function's name and documentation, and the function itself as it is typed.
assert_type(shout.__wrapped__("hi"), str)
function_names: list[str] = [shout.__name__, shout.__qualname__, shout.__module__]
find_doc: str | None = find.__doc__


# A tool of a function whose result is `Any` (a JSON value, a database row) is called as the function is and
# gives `Any`, not a coroutine.
@tool
def read_config(path: str) -> Any:
    return {"model": path}


@tool(name="note")
def note(text: str) -> Any:
    return text


model: object = read_config("settings.json")["model"]
note("started")
assert_type(read_config.__wrapped__("x"), Any)


async def use_any_tools() -> object:
    return await read_config.invoke(path="x"), await note.invoke(text="y")


# Subclasses of `Tool` add fields and are built by hand like `Tool` itself.
class OwnedTool(Tool):
    owner: str = "ops"


class PlainTool(Tool):
    pass


owned = OwnedTool(name="audit", input_schema={"type": "object"}, owner="sec")
plain = PlainTool(name="plain", input_schema={"type": "object"})
owners: list[str] = [owned.owner, OwnedTool(name="x", input_schema={}).owner, plain.name]
toolbox.extend([owned, plain])


# `Tool` takes model classes as its schemas; a subclass takes their JSON Schemas. Both read back as mappings.
class RestartInput(BaseModel):
    service: str
    force: bool = False


restart_tool = Tool(name="restart", input_schema=RestartInput, output_schema=RestartInput)
restarter = OwnedTool(name="restart", input_schema=RestartInput.model_json_schema(),
                      output_schema=RestartInput.model_json_schema(), owner="ops")
restart_kind: object = restarter.input_schema["type"]
restart_schema: dict[str, Any] = restarter.input_schema
restart_result: dict[str, Any] | None = restarter.output_schema
restart_fields: list[str] = list(restarter.output_schema or {}) + list(restart_tool.input_schema)
restarter.input_schema = restart_tool.input_schema
restarter.output_schema = None
toolbox.extend([restarter, restart_tool])


# A tool declared as a class gives its schemas as mapping defaults, literal or made by a factory.
class SearchTool(Tool):
    name: str = "search"
    input_schema: dict[str, Any] = {"type": "object", "properties": {"query": {"type": "string"}}}
    output_schema: dict[str, Any] | None = None


class RestartTool(Tool):
    name: str = "restart"
    input_schema: dict[str, Any] = Field(default_factory=RestartInput.model_json_schema)
    output_schema: dict[str, Any] | None = Field(default_factory=RestartInput.model_json_schema)


class_tools: list[Tool] = [SearchTool(), SearchTool(name="find"), RestartTool(description="Restarts.")]
class_properties: object = SearchTool().input_schema["properties"]
class_result: dict[str, Any] | None = RestartTool().output_schema


# A protocol of the program's own that names a tool's schemas matches every tool.
class DescribedTool(Protocol):
    name: str
    input_schema: dict[str, Any]
    output_schema: dict[str, Any] | None


def schema_titles(described: Sequence[DescribedTool]) -> list[object]:
    return [d.input_schema.get("title", d.name) for d in described]


protocol_titles: list[object] = schema_titles([find, shout, restarter, SearchTool(), search]) + schema_titles(
    class_tools)


# A callable typed `Any` still makes a tool: one behind a decorator annotated `-> Any`, one from a registry of
# `Any` values, one taken from a module loaded by name.
def registered(func: Callable[..., Any]) -> Any:
    return func


@registered
def lookup_city(name: str) -> str:
    return name.title()


handlers: dict[str, Any] = {"lookup": lookup_city}
textwrap_module = importlib.import_module("textwrap")
looked_up = tool(lookup_city)
by_name = tool(handlers["lookup"], name="lookup")
dedent = tool(name="dedent")(textwrap_module.dedent)
any_typed_tools: list[Tool] = [looked_up, by_name, dedent]
city_name: object = looked_up("paris")
any_typed_names: list[str] = [t.name for t in any_typed_tools]


async def use_any_typed_tools() -> list[object]:
    return [await looked_up.invoke(name="rome"), await by_name.invoke(name="oslo"), await dedent.invoke(text=" x")]


# A function behind a typed async decorator that says `Awaitable` makes a tool whose `invoke` gives the result.
def logged[**Q, S](func: Callable[Q, Awaitable[S]]) -> Callable[Q, Awaitable[S]]:
    @functools.wraps(func)
    async def wrapper(*args: Q.args, **kwargs: Q.kwargs) -> S:
        return await func(*args, **kwargs)

    return wrapper


@tool
@logged
async def fetch_page(url: str) -> str:
    return "page of " + url


@tool(name="fetch_size")
@logged
async def fetch_size(url: str, *, limit: int = 10) -> int:
    return min(len(url), limit)


awaitable_tools: list[Tool] = [fetch_page, fetch_size, tool(logged(lookup))]


# A function of the program's own that forwards an optional function to `tool` tells the two forms apart.
def audited_tool(func: Callable[..., Any] | None = None, *, name: str | None = None
                 ) -> Tool | Callable[[Callable[..., Any]], Tool]:
    return tool(name=name) if func is None else tool(func, name=name)


audited = [audited_tool(blocking_square, name="square"), audited_tool(name="words")(word_count)]


async def use_awaitable_tools() -> list[str]:
    assert_type(await fetch_size.invoke(url="example.org", limit=3), int)
    assert_type(await fetch_page("example.org"), str)
    return [assert_type(await fetch_page.invoke(url="example.org"), str),
            assert_type(await tool(logged(lookup)).invoke(name="e"), str)]


@retry(retry_config=RetryConfig(max_retries=1, base_delay=0.01))
async def flaky_keyword(name: str) -> str:
    return name


# Records with defaults are built from the fields one cares about (also under pydantic's mypy plugin).
class DepthCaptureConfig(ContentCaptureConfig):
    depth: int = 1


records = [
    Chunk(content="x"), Event(value="hi"), RetryConfig(max_retries=3), ContextConfig(), Node(),
    Edge(source_id="a", target_id="b"),
    Graph(nodes=[Node(id="a", type="City"), Node(id="b")],
          edges=[Edge(source_id="a", target_id="b", metadata={"w": 1})]),
    VideoSegment(start_time=0.0, end_time=1.5, transcripts=[AudioTranscript(text="hi", start_time=0, end_time=1)]),
    VideoCaptionMetadata(video_summary="a walk", segments=[VideoSegment()]),
    ComponentIOCaptureConfig(capture_input=True), DepthCaptureConfig(depth=2),
    MCPToolAdapterConfig(name="search", upstream_tool="web_search", description="Searches the web."),
    ArgUsages(), RunProfile(),
]

# Parameters take the values the functions accept at run time.
scores: list[float] = cosine(np.array([1.0, 0.0]), np.array([[1.0, 0.0], [0.0, 1.0]]))
integer_scores: list[float] = cosine([1, 0], [[2, 0]])
row_scores: list[float] = cosine([0.5, 0.5], [np.array([1.0, 0.0]), [0, 1]])
flat_scores: list[float] = cosine(np.array([[1.0, 0.0]]), (np.zeros(2, dtype=np.float32) + 1,))
stream_handlers: list[StreamEventHandler] = [StreamEventHandler(name="a"), StreamEventHandler(name="b")]
hooks: list[JSONStringifyEventHook] = [JSONStringifyEventHook()]
streaming = EventEmitter(stream_handlers, hooks=hooks)
tuple_emitter = EventEmitter((StreamEventHandler(),), EventLevel.DEBUG, (JSONStringifyEventHook(),))
streaming.hooks.append(JSONStringifyEventHook())


async def emit_some() -> None:
    await streaming.emit(Event(value="x"), disabled_handlers={"a"})
    await streaming.emit(Event(value="y"), disabled_handlers=("a", "b"))
    await streaming.emit(Event(value="z"), disabled_handlers=["b"])
    await streaming.emit(Event(value="w"), disabled_handlers=frozenset({"a"}))
    await streaming.emit(Event(value="v"), disabled_handlers=(name for name in ("a", "b") if name != "b"))
    await streaming.emit(Event(value="u"), disabled_handlers=None)


async def emit_without(names: Collection[str]) -> None:
    await streaming.emit(Event(value="t"), disabled_handlers=names)


LoggerManager().set_log_format(None)
LoggerManager().set_date_format(None)


class Greet(Component):
    def __init__(self, city: str) -> None:
        self.city = city

    @main
    async def greet(self, name: str) -> str:
        return f"{name} from {self.city}"


city: Lazy[str] = Lazy.from_runtime("city")
greeter: DynamicComponent[Greet] = Greet.to_dynamic(init_kwargs={"city": city})


async def run_all() -> None:
    await pipeline("paris")
    await use_tools()
    await use_toolbox()
    await use_asyncify()
    await use_retried()
    await use_any_tools()
    await use_any_typed_tools()
    assert await use_awaitable_tools() == ["page of example.org", "e: ok"]
    assert_type(await flaky_keyword("z"), str)
    await emit_some()
    await emit_without(frozenset({"b"}))


asyncio.run(run_all())
