import asyncio
import contextvars
import gc
import inspect
import io
import sys
import tracemalloc
import types
import warnings
import weakref

import anyio
import pytest

from vexa_core import _testing as t

var = contextvars.ContextVar("var", default="unset")


async def value_after_sleep(value, delay=0.001):
    await asyncio.sleep(delay)
    return value


class Awaitable:
    """Awaits a plain generator, as a future's __await__ does."""

    def __init__(self, gen):
        self.gen = gen

    def __await__(self):
        return self.gen


class Boom(Exception):
    pass


async def fail_after_sleep(exc):
    await asyncio.sleep(0)
    raise exc


# Awaits `throw(cls)` into an unstarted native coroutine, for `run_throw_of_class_making_no_exception`.
THROW_INTO_NATIVE = """
from vexa_core import _testing as t


async def throw_into_native(cls):
    coro = t.return_now(None)
    try:
        coro.throw(cls)
    finally:
        coro.close()
"""

UNSTARTED_FRAME_OF_EACH_MODULE = """
from vexa_core import _testing as t

for module in [[], "no.such.module", None, 42]:
    t.return_now.__module__ = module
    coro = t.return_now(1)
    frame = coro.cr_frame
    print(type(frame).__name__, frame.f_code.co_name)
    coro.close()
"""


class TestUnderAsyncio:
    def test_run_and_nested_tasks(self):
        async def main():
            log = []
            assert await t.await_logged(value_after_sleep((1, 2)), log) == (1, 2)
            assert log == [("result", (1, 2)), "cleanup"]
            assert await t.nested(value_after_sleep(4)) == ("outer", ("inner", 4))
            assert await t.await_all(value_after_sleep(1), asyncio.sleep(0), value_after_sleep(2)) == [1, None, 2]
            task = asyncio.create_task(t.relay(value_after_sleep("task")))
            assert await task == "task"
            assert await asyncio.gather(t.return_now(1), t.relay(value_after_sleep(2))) == [1, 2]
            assert await asyncio.wait_for(t.relay(value_after_sleep(3)), 1) == 3
            # Python awaiting native awaiting Python awaiting native.
            async def py_layer():
                return await t.relay(t.relay(value_after_sleep("deep")))
            assert await t.relay(py_layer()) == "deep"
            return "done"

        assert asyncio.run(t.relay(main())) == "done"

    def test_iscoroutine(self):
        coro = t.return_now(1)
        assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
        assert coro.__name__ == "return_now" and coro.__qualname__ == "return_now"
        assert repr(coro).startswith("<coroutine object return_now at 0x")
        coro.close()

    @pytest.mark.parametrize("value", [None, (1, 2), (), StopIteration("x"), Boom("as value"), [1]])
    def test_return_values_intact(self, value):
        assert asyncio.run(t.return_now(value)) is value
        assert asyncio.run(t.relay(value_after_sleep(value))) is value
        coro = t.return_now(value)
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        assert info.value.value is value

    def test_exception_identity_and_traceback(self):
        exc = Boom("x")

        async def main():
            with pytest.raises(Boom) as info:
                await t.relay(fail_after_sleep(exc))
            return info.value

        caught = asyncio.run(main())
        assert caught is exc
        frames = [f.name for f in __import__("traceback").extract_tb(caught.__traceback__)]
        assert "fail_after_sleep" in frames
        with pytest.raises(Boom) as info:
            asyncio.run(t.raise_now(exc))
        assert info.value is exc

    def test_exception_caught_then_await_then_rethrown(self):
        exc = Boom("first")
        with pytest.raises(Boom) as info:
            asyncio.run(t.catch_and_await(t.raise_now(exc), value_after_sleep(1)))
        assert info.value is exc

    def test_stop_iteration_in_body_becomes_runtime_error(self):
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
            asyncio.run(t.raise_now(StopIteration(5)))
        assert isinstance(info.value.__cause__, StopIteration)

    def test_cancellation_reaches_inner_and_cleanup_runs(self):
        inner_saw = []

        async def inner():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                inner_saw.append("cancelled")
                raise

        async def main():
            log = []
            task = asyncio.create_task(t.await_logged(inner(), log))
            await asyncio.sleep(0.01)
            task.cancel("stop")
            with pytest.raises(asyncio.CancelledError):
                await task
            return log

        assert asyncio.run(main()) == ["cleanup"]
        assert inner_saw == ["cancelled"]

    def test_timeouts(self):
        async def main():
            log = []
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(t.await_logged(asyncio.sleep(5), log), 0.02)
            assert log == ["cleanup"]
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.02):
                    await t.relay(asyncio.sleep(5))

        asyncio.run(main())

    def test_context_variables_follow_the_task(self):
        async def reads_after_suspension():
            var.set("inner")
            await asyncio.sleep(0)
            return var.get()

        async def main():
            var.set("outer")
            inner = await t.relay(reads_after_suspension())
            return inner, var.get()

        # Awaiting shares the task's context, exactly as awaiting an `async def` coroutine does.
        assert asyncio.run(main()) == ("inner", "inner")

        async def sibling():
            var.set("mine")
            await t.relay(asyncio.sleep(0.01))
            return var.get()

        async def two():
            return await asyncio.gather(t.relay(sibling()), t.relay(value_after_sleep(None)))

        assert asyncio.run(two())[0] == "mine" and var.get() == "unset"


class TestUnderAnyio:
    def test_task_group_and_fail_after(self):
        results = []

        async def main():
            async with anyio.create_task_group() as tg:
                tg.start_soon(t.await_logged, value_after_sleep("a"), results)
                tg.start_soon(t.await_logged, value_after_sleep("b"), results)
            log = []
            with pytest.raises(TimeoutError):
                with anyio.fail_after(0.02):
                    await t.await_logged(anyio.sleep(5), log)
            assert log == ["cleanup"]
            with anyio.move_on_after(0.02) as scope:
                await t.relay(anyio.sleep(5))
            assert scope.cancelled_caught

        anyio.run(main)
        assert sorted(r for r in results if r != "cleanup") == [("result", "a"), ("result", "b")]


class TestProtocol:
    def test_states(self):
        coro = t.relay(asyncio.sleep(0))
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
        assert coro.send(None) is None  # the bare yield of sleep(0) reaches the caller unchanged
        assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
        assert coro.cr_await is not None and coro.cr_running is False
        with pytest.raises(StopIteration):
            coro.send(None)
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
        assert coro.cr_await is None and coro.cr_frame is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

    def test_task_stack_of_a_running_native_coroutine(self):
        async def main():
            task = asyncio.create_task(t.relay(asyncio.sleep(0.05)))
            await asyncio.sleep(0)
            assert task.get_stack() == [] and "relay" in repr(task)
            await task

        asyncio.run(main())

    def test_stack_and_locals_of_an_unstarted_native_coroutine(self):
        async def main():
            task = asyncio.create_task(t.return_now(1))
            stack = task.get_stack()
            assert [frame.f_code.co_name for frame in stack] == ["return_now"]
            assert stack[0].f_globals["__name__"] == "vexa_core._testing"
            printed = io.StringIO()
            task.print_stack(file=printed)
            assert "in return_now" in printed.getvalue()
            assert await task == 1

        asyncio.run(main())
        coro = t.return_now(1)
        assert inspect.getcoroutinelocals(coro) == {}
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
        coro.close()

    def test_send_non_none_before_start(self):
        coro = t.return_now(1)
        with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
            coro.send(1)
        coro.close()

    def test_send_values_reach_the_inner_iterator(self):
        def gen():
            received = yield "first"
            return received * 2

        coro = t.relay(Awaitable(gen()))
        assert coro.send(None) == "first"
        with pytest.raises(StopIteration) as info:
            coro.send(21)
        assert info.value.value == 42

    def test_close_in_each_state(self):
        created = t.return_now(1)
        assert created.close() is None
        assert inspect.getcoroutinestate(created) == inspect.CORO_CLOSED

        closed_inner = []

        def gen():
            try:
                yield
            finally:
                closed_inner.append(True)

        log = []
        suspended = t.await_logged(Awaitable(gen()), log)
        suspended.send(None)
        assert suspended.close() is None
        assert closed_inner == [True] and log == ["cleanup"]

        finished = t.return_now(1)
        with pytest.raises(StopIteration):
            finished.send(None)
        assert finished.close() is None

    def test_close_ignoring_generator_exit(self):
        def stubborn():
            try:
                yield
            except GeneratorExit:
                pass
            yield

        coro = t.relay(Awaitable(stubborn()))
        coro.send(None)
        with pytest.raises(RuntimeError, match="generator ignored GeneratorExit"):
            coro.close()

    def test_throw(self):
        def gen():
            try:
                yield 1
            except KeyError:
                yield "handled"
            return "end"

        coro = t.relay(Awaitable(gen()))
        assert coro.send(None) == 1
        assert coro.throw(KeyError("k")) == "handled"
        with pytest.raises(StopIteration):
            coro.send(None)

        unstarted = t.return_now(1)
        with pytest.raises(KeyError):
            unstarted.throw(KeyError("k"))
        assert inspect.getcoroutinestate(unstarted) == inspect.CORO_CLOSED

        coro = t.relay(Awaitable(gen()))
        coro.send(None)
        with pytest.warns(DeprecationWarning):
            assert coro.throw(KeyError, KeyError("k"), None) == "handled"
        with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
            coro.throw(1)
        coro.close()

    def test_throw_class_making_no_exception(self, run_throw_of_class_making_no_exception):
        """The error names the type of what the call made as it was made, though the thrown class's repr,
        which the message runs first, assigns that object's __class__."""
        lines = run_throw_of_class_making_no_exception(THROW_INTO_NATIVE, "throw_into_native")
        expected = "calling <Thrown> should have returned an instance of BaseException, not NotAnException"
        assert lines == [repr(expected)] * 2

    def test_unstarted_frame_whatever_the_function_module(self, run_python):
        """An unstarted coroutine has a frame, as a `def`'s has, whatever its function's __module__ holds,
        even a value that cannot name a module."""
        done = run_python(UNSTARTED_FRAME_OF_EACH_MODULE)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == ["frame return_now"] * 4

    def test_already_executing(self):
        holder = {}

        def gen():
            with pytest.raises(ValueError, match="coroutine already executing"):
                holder["coro"].send(None)
            yield
            return 1

        holder["coro"] = coro = t.relay(Awaitable(gen()))
        coro.send(None)
        coro.close()

    def test_recycled_stop_iteration_shows_nothing_from_its_last_use(self):
        def stop_of(value):
            try:
                t.return_now(value).send(None)
            except StopIteration as stop:
                stop.__traceback__ = None
                return stop

        first = stop_of(1)
        first.args = ("replaced",)
        first.add_note("a note")
        first.marker = True
        del first
        gc.collect()
        second = stop_of(2)
        assert second.args == (2,) and second.value == 2
        assert not hasattr(second, "__notes__") and not hasattr(second, "marker")

    def test_returned_value_is_not_kept_alive(self):
        class Value:
            pass

        async def main():
            value = await t.return_now(Value())
            ref = weakref.ref(value)
            del value
            await t.relay(asyncio.sleep(0))
            return ref

        assert asyncio.run(main())() is None

    def test_returned_value_is_finalized_at_exit(self, run_python):
        r = run_python(
            "import asyncio\n"
            "from vexa_core import _testing as t\n"
            "class Value:\n"
            "    def __del__(self):\n"
            "        print('finalized')\n"
            "async def main():\n"
            "    await t.return_now(Value())\n"
            "asyncio.run(main())\n")
        assert r.stdout.split() == ["finalized"], r.stderr

    @pytest.mark.parametrize("await_from", ["native", "python"])
    def test_awaiting_a_suspended_coroutine_again_is_refused(self, await_from):
        def gen():
            yield "first"
            yield "second"

        busy = t.relay(Awaitable(gen()))
        assert busy.send(None) == "first"

        async def python_relay(awaitable):
            return await awaitable

        second = t.relay(busy) if await_from == "native" else python_relay(busy)
        with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
            second.send(None)
        assert busy.send(None) == "second"
        busy.close()

    def test_await_returning_a_generator_coroutine_is_refused(self):
        @types.coroutine
        def generator_coroutine():
            yield

        class ReturnsCoroutine:
            def __await__(self):
                return generator_coroutine()

        with pytest.raises(TypeError, match=r"__await__\(\) returned a coroutine"):
            t.relay(ReturnsCoroutine()).send(None)

    def test_throw_after_the_end(self):
        finished = t.return_now(1)
        with pytest.raises(StopIteration):
            finished.send(None)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            finished.throw(KeyError("k"))
        closed = t.return_now(1)
        closed.close()
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            closed.throw(KeyError("k"))

    def test_not_awaitable(self):
        with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
            asyncio.run(t.relay(1))

    def test_never_awaited_warns(self):
        with pytest.warns(RuntimeWarning, match="coroutine 'return_now' was never awaited"):
            t.return_now(1)
            gc.collect()


class TestMemory:
    def test_no_cycles_left_behind(self):
        coro = t.relay(asyncio.sleep(0))
        ref = weakref.ref(coro)
        asyncio.run(coro)
        del coro
        assert ref() is None  # freed by reference counting alone

    def test_abandoned_suspended_coroutine_is_collected(self):
        closed = []

        def gen():
            try:
                yield
            finally:
                closed.append(True)

        coro = t.relay(Awaitable(gen()))
        coro.send(None)
        ref = weakref.ref(coro)
        del coro
        gc.collect()
        assert ref() is None and closed == [True]

    def test_many_awaits_keep_memory_flat(self):
        async def leaf():
            return 1

        async def loop(n):
            for _ in range(n):
                await t.relay(leaf())
                await t.await_all(t.return_now(1), asyncio.sleep(0))

        asyncio.run(loop(1000))
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        asyncio.run(loop(100_000))
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        assert after - before < 200_000
