"""Awaiting a native coroutine that awaits a Python coroutine, against an `async def` doing the same."""

from harness import compare_async

from vexa_core._testing import relay


async def leaf():
    return 1


async def python_relay(awaitable):
    return await awaitable


def run():
    return [
        compare_async("await native coroutine awaiting a Python coroutine",
                      lambda: relay(leaf()), lambda: python_relay(leaf()), number=20000, target=1.0),
    ]
