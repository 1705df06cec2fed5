"""Memory kept per iteration by loops that build reference cycles through the public API and drop them.

Each loop runs many times with a full collection at the end; what tracemalloc still counts afterwards,
divided by the iterations, is what one iteration leaks. A correct build shows about 0 bytes for the
library as for the plain-Python baseline; a cycle the collector cannot see shows as hundreds or
thousands of bytes per iteration (one kept object alone is some twenty bytes), and a storm iteration
that kept its 20 tasks, some 19,000. Storm loops do the same with many pending tasks of closed event
loops and with recursion errors on deep data.

Noise is a few kilobytes in all, whatever the number of iterations: objects that the last iterations
leave to the collector or to asyncio's registries at the moment of the count. Over 200 iterations of a
storm that could read as tens of bytes per iteration; counted from the warm-up on, over 1,000 storm
iterations, and the least of five rounds kept, it reads a byte or two at most (the storm of pending retry
tasks, the noisiest row, has read 0.1 to 2.2).
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import gc
import logging
import sys
import tracemalloc
import warnings
from dataclasses import dataclass

from vexa_core.concurrency import asyncify, parallel_gather, syncify
from vexa_core.observability import tracing
from vexa_core.retry import RetryConfig, retry
from vexa_core.schema import Component, main
from vexa_core.schema.chunk import Chunk
from vexa_core.schema.tool import tool
from vexa_core.utils.repr import get_value_repr

CONFIG = RetryConfig()


@dataclass
class MemoryResult:
    name: str
    native: float  # bytes kept per iteration
    baseline: float

    def line(self) -> str:
        return f"{self.name:<60} native {self.native:9.1f} B/iter  baseline {self.baseline:9.1f} B/iter"


def kept_per_iteration(body, iterations: int, rounds: int = 5) -> float:
    """Bytes still allocated after `iterations` runs and full collections, per run: the least of a few
    rounds, since asyncio's registries and the allocator's pools grow in steps now and then, and what
    the iterations leave for a while varies by a few kilobytes from round to round."""
    hook = sys.unraisablehook
    # Closing a capped task on a closed loop reports its semaphore's failed wake-up, as in plain asyncio.
    sys.unraisablehook = lambda unraisable: None
    kept = []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # Traced from the warm-up on: what a run keeps until the next one replaces it (the last
            # iteration's state in a cache or a registry) is then counted in `before` as well as after.
            tracemalloc.start()
            try:
                for _ in range(iterations):  # caches and free lists settle first
                    body()
                for _ in range(rounds):
                    gc.collect()
                    before = tracemalloc.get_traced_memory()[0]
                    for _ in range(iterations):
                        body()
                    # Finalizers that the first collection runs may leave garbage of their own.
                    gc.collect()
                    gc.collect()
                    kept.append(tracemalloc.get_traced_memory()[0] - before)
            finally:
                tracemalloc.stop()
    finally:
        sys.unraisablehook = hook
    return max(0.0, min(kept) / iterations)


def measure(name, native, baseline, iterations=2000) -> MemoryResult:
    return MemoryResult(name, kept_per_iteration(native, iterations), kept_per_iteration(baseline, iterations))


class Client:
    async def fetch(self):
        return 1

    def fetch_sync(self):
        return 1


def python_async_wrapper(func):
    @functools.wraps(func)
    async def wrapper(*args, **kwargs):
        return await func(*args, **kwargs)

    return wrapper


def python_sync_wrapper(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


class Runner(Component):
    @main
    async def go(self):
        return 1


QUIET = Runner()
QUIET._logger.setLevel(logging.INFO)  # no markers: the row measures the span alone


class PythonRunner:
    async def run(self):
        return 1


def stored(make):
    """One iteration: a wrapper or coroutine stored on the object it refers to, then dropped."""

    def body():
        client = Client()
        client.kept = make(client)

    return body


class NullSpan:
    def set_attribute(self, key, value):
        pass


def new_tracer_class():
    class Tracer:
        def start_as_current_span(self, name):
            return contextlib.nullcontext(NullSpan())

    return Tracer


async def python_span_run(tracer):
    with tracer.start_as_current_span("PythonRunner"):
        return 1


def completed(coroutine):
    """The result of a coroutine that finishes without suspending."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the run suspended")


def with_new_tracer_class(run):
    """One iteration: a run whose tracer is an instance of a class made for it alone, then dropped."""

    def body():
        previous = tracing._tracer
        tracing._tracer = new_tracer_class()()
        try:
            completed(run(tracing._tracer))
        finally:
            tracing._tracer = previous

    return body


async def forever():
    await asyncio.get_running_loop().create_future()


def closed_loop_storm(make, tasks=20):
    """One iteration: `tasks` pending tasks on a loop that is closed under them."""

    def body():
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)
        for _ in range(tasks):
            loop.create_task(make())
        loop.run_until_complete(asyncio.sleep(0))
        loop.close()

    return body


def nested(depth):
    data = {}
    for _ in range(depth):
        data = {"k": data}
    return data


DEEP = nested(5000)


def python_preview(value):
    return {k: python_preview(v) for k, v in value.items()} if isinstance(value, dict) else value


def recursion_error(fn):
    def body():
        try:
            fn(DEEP)
        except RecursionError:
            pass

    return body


def run():
    return [
        measure("syncify(c.fetch) stored on c", stored(lambda c: syncify(c.fetch)),
                stored(lambda c: python_sync_wrapper(c.fetch_sync))),
        measure("asyncify(c.fetch_sync) stored on c", stored(lambda c: asyncify(c.fetch_sync)),
                stored(lambda c: python_async_wrapper(c.fetch))),
        measure("retry(retry_config=cfg)(c.fetch) stored on c", stored(lambda c: retry(retry_config=CONFIG)(c.fetch)),
                stored(lambda c: python_async_wrapper(c.fetch))),
        measure("retry()(c.fetch_sync) stored on c", stored(lambda c: retry()(c.fetch_sync)),
                stored(lambda c: python_sync_wrapper(c.fetch_sync))),
        measure("unstarted retry(c.fetch) stored on c", stored(lambda c: retry(c.fetch)),
                stored(lambda c: python_async_wrapper(c.fetch)())),
        measure("unstarted parallel_gather(c.fetch()) stored on c",
                stored(lambda c: parallel_gather(c.fetch(), max_concurrency=1)),
                stored(lambda c: python_async_wrapper(c.fetch)())),
        measure("tool(c.fetch) stored on c", stored(lambda c: tool(c.fetch)),
                stored(lambda c: python_async_wrapper(c.fetch)), iterations=500),
        measure("unstarted Component.run() stored on its component",
                lambda: setattr(r := Runner(), "pending", r.run()),
                lambda: setattr(p := PythonRunner(), "pending", p.run())),
        measure("Component.run with a new tracer class per run", with_new_tracer_class(lambda tracer: QUIET.run()),
                with_new_tracer_class(python_span_run)),
        measure("storm: 20 pending retry tasks of a closed loop", closed_loop_storm(lambda: retry(forever)),
                closed_loop_storm(lambda: python_async_wrapper(forever)()), iterations=1000),
        measure("storm: 20 pending parallel_gather tasks of a closed loop",
                closed_loop_storm(lambda: parallel_gather(forever(), forever(), max_concurrency=1)),
                closed_loop_storm(lambda: python_async_wrapper(forever)()), iterations=1000),
        measure("storm: get_value_repr of 5,000-deep data (RecursionError)", recursion_error(get_value_repr),
                recursion_error(python_preview), iterations=200),
        measure("storm: repr(Chunk) of 5,000-deep metadata (RecursionError)",
                recursion_error(lambda d: repr(Chunk(content="x", metadata=d))), recursion_error(repr),
                iterations=200),
    ]


if __name__ == "__main__":
    for result in run():
        print(result.line())
