"""The cycle collector sees what native functions, coroutines and shared C++ state keep."""

import asyncio
import gc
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


def collected_after(build):
    """Builds a cycle through `Holder` instance with `build(holder)`, drops it, and tells whether the
    collector freed it."""
    holder = Holder()
    build(holder)
    ref = weakref.ref(holder)
    del holder
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        gc.collect()
    return ref() is None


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

    def test_function_itself_is_collected(self):
        h = Holder()
        h.f = t.keep(h)
        ref = weakref.ref(h.f)
        del h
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

    def test_result_survives_collection_while_referenced(self):
        async def main():
            h = Holder()
            coro = t.hold_across_await(h, asyncio.sleep(0), [])
            gc.collect()
            return await coro, h

        kept, h = asyncio.run(main())
        assert kept == [h]
