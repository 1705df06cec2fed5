"""Mistakes a checker must catch with the shipped stubs; each line marked `# error` must be reported, and one
marked `# error: pyright` by that checker alone."""

import asyncio
import functools
from collections.abc import Iterable
from typing import Any

from pydantic import BaseModel

from vexa_core.concurrency import parallel_gather, syncify
from vexa_core.constants import EventLevel
from vexa_core.event import EventEmitter
from vexa_core.retry import RetryConfig, retry
from vexa_core.schema import Chunk, Component, Event, Tool, main, tool
from vexa_core.utils import cosine


async def lookup(name: str) -> str:
    await asyncio.sleep(0)
    return name


n: int = Chunk(content="text").content  # error
RetryConfig(max_retries="three")  # error
Chunk(content="text", score="high")  # error
level = EventLevel.LOUD  # error
syncify(lookup)(42)  # error
count: int = syncify(lookup)("x")  # error


async def gathered() -> int:
    return await parallel_gather(lookup("a"), lookup("b"))  # error


async def retried() -> int:
    return await retry(lookup, "a")  # error


@tool
async def search(query: str) -> list[str]:
    return [query]


search.nmae  # error


@tool(name="shout")
def shout(text: str) -> str:
    return text.upper()


shout(3)  # error
shout("x", loud=True)  # error
whisper: int = shout("x")  # error
loud: int = shout.__wrapped__("x")  # error


async def use_search() -> None:
    search("x")  # error
    hits: int = await search.invoke(query="x")  # error


# A tool of a function whose result is `Any` still has the function's parameters (to mypy it is a
# `Tool[Any, Any]`, called with anything) and an `invoke` to await.
@tool
def read_config(path: str) -> Any:
    return {"path": path}


read_config(42)  # error: pyright


async def use_read_config() -> None:
    read_config.invoke(path="x")  # error


# A tool of a callable typed `Any` is a `Tool` (an unawaited `invoke` and a misspelt attribute are caught), and a
# tool made through the decorator form still has its function's types.
registry: dict[str, Any] = {}
tool(registry["lookup"]).nmae  # error


async def use_registered() -> None:
    tool(registry["lookup"], name="lookup").invoke(name="x")  # error


tool(name="loud")(shout.__wrapped__)(3)  # error
quiet: int = tool(description="Quiet.")(shout.__wrapped__)("x")  # error


# A subclass's constructor checks the fields it adds and those of `Tool`; its output schema read back may be
# absent.
class OwnedTool(Tool):
    owner: str = "ops"


class RestartInput(BaseModel):
    service: str


OwnedTool(name="restart", input_schema={}, owner=3)  # error
OwnedTool(name=None, input_schema={})  # error
OwnedTool(name="restart", output_schema={})  # error
OwnedTool(name="restart", input_schema=42)  # error
OwnedTool(name="restart", input_schema={}, output_schema="none")  # error
OwnedTool(name="restart", input_schema={}).output_schema["type"]  # error
schema_size: int = OwnedTool(name="restart", input_schema={}).input_schema  # error
Tool(name="restart", input_schema=42)  # error
Tool(name="restart", input_schema=RestartInput, output_schema=RestartInput())  # error


# A schema field holds the mapping: a model class, a text or the method that makes a schema (its call forgotten)
# assigned to it would stay there unvalidated, and reading the schema would fail later.
restart = Tool(name="restart", input_schema=RestartInput)
restart.input_schema = RestartInput  # error
restart.input_schema = "none"  # error
restart.input_schema = RestartInput.model_json_schema  # error
restart.output_schema = RestartInput  # error
owned = OwnedTool(name="restart", input_schema={})
owned.input_schema = RestartInput  # error
owned.output_schema = "none"  # error
owned.output_schema = RestartInput.model_json_schema  # error


# A class-based tool declares its schemas as mappings.
class ClassTool(Tool):
    name: str = "class_tool"
    input_schema: dict[str, Any] = RestartInput  # error


# `tool` names the tool after the function, which a partial and a callable object do not have.
class Greeter:
    def __call__(self, name: str) -> str:
        return f"hello {name}"


tool(functools.partial(shout.__wrapped__, "x"))  # error
tool(Greeter())  # error
tool(name="greet")(Greeter())  # error
tool()(functools.partial(shout.__wrapped__, "x"))  # error


class Retrieve(Component):
    @main
    async def retrieve(self, query: str) -> list[str]:
        return [query]


Retrieve().retrieve(7)  # error


# The emitter would take a bare text as the set of its characters and disable no handler; a value typed only as
# an iterable of texts may be one.
async def emit_disabled(emitter: EventEmitter, names: Iterable[str]) -> None:
    await emitter.emit(Event(value="x"), disabled_handlers="audit")  # error
    await emitter.emit(Event(value="x"), disabled_handlers=names)  # error


# Texts reach NumPy as text arrays, which the distance refuses.
cosine("what is the weather", [[1.0, 0.0]])  # error
cosine([1.0, 0.0], ["a text"])  # error
cosine(["what", "is"], [[1.0, 0.0]])  # error
