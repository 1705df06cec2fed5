"""The cycle collector sees what native functions, coroutines and shared C++ state keep."""

import asyncio
import gc
import sys
import time
import types
import warnings
import weakref

import pytest

from vexa_core import _testing as t


class Holder:
    pass


@types.coroutine
def suspend_once():
    yield


def collected_after(build, cls=Holder):
    """Builds a cycle through a new `cls` instance with `build(instance)`, drops it, and tells whether the
    collector freed it."""
    instance = cls()
    build(instance)
    ref = weakref.ref(instance)
    del instance
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        # A worker thread that ran a call may still hold its last work item for a moment.
        for _ in range(100):
            gc.collect()
            if ref() is None:
                return True
            time.sleep(0.01)
    return False


class TestNativeFunction:
    def test_captures_are_visited(self):
        def build(h):
            h.f = t.keep(h)
            assert h.f() is h

        assert collected_after(build)

    def test_state_is_visited(self):
        def build(h):
            h.f = t.keep_in_state(h)
            assert h.f() is h

        assert collected_after(build)

    def test_globals_are_visited(self, monkeypatch):
        def build(h):
            # A function made while sys.modules names a fresh module of ours holds that module's namespace.
            with monkeypatch.context() as patch:
                patch.setitem(sys.modules, "vexa_core", types.ModuleType("vexa_core"))
                h.f = t.make_wrapper()
            h.f.__globals__["holder"] = h

        assert collected_after(build)

    def test_function_itself_is_collected(self):
        h = Holder()
        h.f = t.keep(h)
        ref = weakref.ref(h.f)
        del h
        gc.collect()
        assert ref() is None


class TestBuiltClass:
    def test_class_whose_methods_keep_its_cell_is_collected(self):
        class Base:
            def target(self, *args):
                return args

        cls = t.make_super_probe(Base)
        assert cls().one() == (0,)
        ref = weakref.ref(cls)
        del cls
        gc.collect()
        assert ref() is None


class TestNativeCoroutine:
    def test_unstarted_parameters_are_visited(self):
        def build(h):
            h.pending = t.hold_across_await(h, suspend_once(), [])

        assert collected_after(build)

    def test_suspended_frame_parameters_and_locals_are_visited(self):
        log = []

        def build(h):
            h.running = t.hold_across_await(h, suspend_once(), log)
            h.running.send(None)

        assert collected_after(build)
        # The C++ frame was closed and destroyed with the cycle.
        assert log == ["cleanup"]

    def test_child_task_parameters_are_visited(self):
        def build(h):
            h.running = t.hold_in_child(h, suspend_once())
            h.running.send(None)

        assert collected_after(build)

    def test_coroutine_of_a_capturing_function(self):
        def build(h):
            h.fn = asyncio.run(t.hold_async(h))
            h.pending = h.fn(suspend_once())
            h.pending.send(None)

        assert collected_after(build)

    def test_collection_while_the_frame_runs(self):
        async def collect():
            gc.collect()
            await asyncio.sleep(0)
            gc.collect()

        async def main():
            h = Holder()
            kept = await t.hold_in_child(h, collect())
            return kept, h

        kept, h = asyncio.run(main())
        assert kept == [h]

    def test_result_survives_collection_while_referenced(self):
        async def main():
            h = Holder()
            coro = t.hold_across_await(h, asyncio.sleep(0), [])
            gc.collect()
            return await coro, h

        kept, h = asyncio.run(main())
        assert kept == [h]


# ---- the library's wrappers and coroutines, in cycles through the objects they wrap ----

from vexa_core.concurrency import asyncify, parallel_gather, syncify  # noqa: E402
from vexa_core.retry import RetryConfig, retry  # noqa: E402
from vexa_core.schema import Component, DynamicComponent, main  # noqa: E402
from vexa_core.schema.tool import tool  # noqa: E402


class Client:
    async def fetch(self):
        return "fetched"

    def fetch_sync(self):
        return "fetched"


WRAPPERS = {
    "syncify": lambda c: syncify(c.fetch),
    "asyncify": lambda c: asyncify(c.fetch_sync),
    "retry_config_keyword": lambda c: retry(retry_config=RetryConfig())(c.fetch),
    "retry_config_positional": lambda c: retry(RetryConfig(max_retries=1))(c.fetch),
    "retry_bare": lambda c: retry()(c.fetch),
    "retry_sync": lambda c: retry()(c.fetch_sync),
}


def client_collected(build):
    return collected_after(build, Client)


class TestLibraryCycles:
    @pytest.mark.parametrize("form", list(WRAPPERS))
    def test_wrapper_stored_on_its_target(self, form):
        def build(c):
            c.call = WRAPPERS[form](c)

        assert client_collected(build)

    @pytest.mark.parametrize("form", list(WRAPPERS))
    def test_wrapper_after_a_call(self, form):
        def build(c):
            c.call = WRAPPERS[form](c)
            result = c.call()
            if asyncio.iscoroutine(result):
                result = asyncio.run(result)
            assert result == "fetched"

        assert client_collected(build)

    @pytest.mark.parametrize(
        "make",
        [
            lambda c: retry(c.fetch),
            lambda c: retry(c.fetch, retry_config=RetryConfig(timeout=5)),
            lambda c: retry()(c.fetch)(),
            lambda c: asyncify(c.fetch_sync)(),
            lambda c: parallel_gather(c.fetch(), max_concurrency=1),
        ],
        ids=["retry", "retry_timeout", "retry_decorated", "asyncify", "parallel_gather"],
    )
    def test_unstarted_coroutine_stored_on_its_referent(self, make):
        def build(c):
            c.pending = make(c)

        assert client_collected(build)


class Sleeper(Component):
    @main
    async def wait(self):
        await forever()


class TestComponentCycles:
    def test_unstarted_run_stored_on_its_component(self):
        def build(component):
            component.pending = component.run()

        assert collected_after(build, Sleeper)

    def test_tool_made_from_a_bound_method_stored_on_its_object(self):
        def build(c):
            c.tool = tool(c.fetch)

        assert client_collected(build)


async def forever():
    await asyncio.get_running_loop().create_future()


async def python_retry(func):
    return await func()


@tool
async def waiting_tool() -> int:
    """Waits forever."""
    await forever()
    return 0


PENDING = {
    "python": lambda: python_retry(forever),
    "retry": lambda: retry(forever),
    "retry_timeout": lambda: retry(forever, retry_config=RetryConfig(timeout=60)),
    "retry_decorated": lambda: retry(RetryConfig())(forever)(),
    "parallel_gather": lambda: parallel_gather(forever(), forever()),
    "parallel_gather_capped": lambda: parallel_gather(forever(), forever(), max_concurrency=1),
    "component_run": lambda: Sleeper().run(),
    "tool_invoke": lambda: waiting_tool.invoke(),
    "dynamic_component_run": lambda: DynamicComponent(Sleeper).run(),
}


class TestClosedLoop:
    # Closing a capped task releases its semaphore, which wakes a waiter on the closed loop: that fails as
    # it does for `async with semaphore:` in an `async def`, and is reported as unraisable.
    @pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
    @pytest.mark.parametrize("form", list(PENDING))
    def test_pending_tasks_are_destroyed_with_asyncio_message(self, form):
        messages = []
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: messages.append(context["message"]))
        task = loop.create_task(PENDING[form]())
        loop.run_until_complete(asyncio.sleep(0.01))
        assert not task.done()
        ref = weakref.ref(task)
        loop.close()
        del task
        with warnings.catch_warnings():
            # A coroutine still waiting for its turn may be finalized before the task that holds it.
            warnings.simplefilter("ignore", RuntimeWarning)
            gc.collect()
        assert ref() is None
        assert "Task was destroyed but it is pending!" in messages
