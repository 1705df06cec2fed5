"""Quickstart: records, context text, events, logging, retry, bounded gathering and components with vexa_core."""

import asyncio

from vexa_core.concurrency import parallel_gather, syncify
from vexa_core.constants import EventLevel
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


# A component declares its main coroutine; run() traces it in a span named after the class and reports
# start and finish markers to the component's logger (and to an event emitter passed as event_emitter).
class Summarizer(Component):
    """Shortens a text."""

    @main
    async def summarize(self, text: str, limit: int = 20) -> str:
        """Return the first `limit` characters of the text."""
        return text[:limit]


summarizer = Summarizer()
print(asyncio.run(summarizer.run(text="Paris is the capital of France.", limit=12)))
print(list(summarizer.input_params.model_fields))  # the main method's parameters, as a pydantic model
print(summarizer.as_tool().input_schema["required"])  # the main method as a tool
