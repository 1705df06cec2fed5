"""Quickstart: records, context text, events, logging, retry, bounded gathering and a component pipeline
with vexa_core."""

import asyncio
import logging

from vexa_core.concurrency import parallel_gather, syncify
from vexa_core.constants import EventLevel
from vexa_core.event import EventEmitter, Messenger
from vexa_core.logging import LoggerManager
from vexa_core.retry import RetryConfig, retry
from vexa_core.schema import Chunk, Component, ContextConfig, Event, main

logger = LoggerManager().get_logger("quickstart")

# Retrieved content renders itself as context text for a prompt.
chunks = [
    Chunk(content="Paris is the capital of France.", metadata={"source": "atlas", "page": 12}, score=0.92),
    Chunk(content="The Seine flows through Paris.", metadata={"source": "rivers", "page": 3}, score=0.81),
]
config = ContextConfig(fields=["content", "metadata"], metadata_keys=["source"],
                       template="<doc>{context_json}\n{metadata_json}</doc>")
for chunk in chunks:
    print(chunk.to_context(config))

# Events carry values to handlers; their JSON writes the level by name and bytes as Base64.
print(Event(value=b"\x00binary", level=EventLevel.WARN).model_dump_json(exclude={"timestamp"}))

# A flaky lookup, retried with exponential backoff, gathered with at most two running at once.
attempts = {}


async def lookup(name: str) -> str:
    attempts[name] = attempts.get(name, 0) + 1
    await asyncio.sleep(0.01)
    if attempts[name] < 2:
        raise ConnectionError(f"{name}: transient failure")
    return f"{name}: ok after {attempts[name]} attempts"


async def lookup_all() -> list[str]:
    settings = RetryConfig(max_retries=3, base_delay=0.05, jitter=False)
    return await parallel_gather(*(retry(lookup, name, retry_config=settings) for name in ("a", "b", "c")),
                                 max_concurrency=2)


for line in asyncio.run(lookup_all()):
    logger.info(line)

# Blocking code reaches coroutines through the process-wide portal.
attempts["d"] = 1  # it failed once before
print(syncify(lookup)("d"))

# A two-step pipeline of components. Every run reports its start and finish to the event emitter, whose
# console handler prints each event as one JSON line; a Messenger between the steps says what happened.
Component.set_global_log_level(logging.INFO)  # markers go to the emitter only, not to the components' log


class Retrieve(Component):
    @main
    async def retrieve(self, query: str, **kwargs) -> list[str]:
        """Returns the passages that mention the query."""
        # A chunk's content may also be bytes or missing; only text can mention the query.
        return [text for chunk in chunks
                if isinstance(text := chunk.content, str) and query.lower() in text.lower()]


class Answer(Component):
    @main
    async def answer(self, query: str, passages: list[str], **kwargs) -> str:
        """Answers the query from the passages."""
        return f"{query}? " + " ".join(passages)


# The retrieval step is also a tool, described by its main method's signature and docstring.
search = Retrieve().as_tool(name="search")
print(f"tool {search.name!r}: {search.description} Requires: {', '.join(search.input_schema['required'])}")


async def pipeline(query: str) -> str:
    emitter = EventEmitter.with_console_handler()
    passages = await Retrieve().run(query=query, event_emitter=emitter)
    await Messenger("Found {count} passages about {query}").run(
        event_emitter=emitter, state_variables={"count": len(passages), "query": query})
    return await Answer().run(query=query, passages=passages, event_emitter=emitter)


print("Answer:", asyncio.run(pipeline("Paris")))
