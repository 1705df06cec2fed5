"""parallel_gather under a cap against asyncio.gather with a semaphore, over many trivial coroutines."""

import asyncio

from harness import compare, compare_async

from vexa_core.concurrency import get_default_portal, parallel_gather, syncify

COUNT = 10_000
CAP = 16


async def trivial(n):
    return n


async def gather_with_semaphore(coroutines, cap):
    semaphore = asyncio.Semaphore(cap)

    async def task(coroutine):
        async with semaphore:
            return await coroutine

    return await asyncio.gather(*(task(c) for c in coroutines))


def python_syncify(async_func):
    """The bridge written the obvious way: the user's error crosses the portal in a carrier exception."""

    class Carrier(Exception):
        pass

    def wrapper(*args, **kwargs):
        async def call():
            try:
                return await async_func(*args, **kwargs)
            except Exception as exc:
                raise Carrier(exc) from exc

        try:
            return get_default_portal().call(call)
        except Carrier as wrapped:
            raise wrapped.__cause__ from wrapped

    return wrapper


def run():
    native_bridge, python_bridge = syncify(trivial), python_syncify(trivial)
    return [
        compare_async(f"parallel_gather(max_concurrency={CAP}) over {COUNT:,} coroutines",
                      lambda: parallel_gather(*(trivial(n) for n in range(COUNT)), max_concurrency=CAP),
                      lambda: gather_with_semaphore([trivial(n) for n in range(COUNT)], CAP),
                      number=5, repeat=7, target=1.0),
        compare_async(f"parallel_gather() over {COUNT:,} coroutines, no cap",
                      lambda: parallel_gather(*(trivial(n) for n in range(COUNT))),
                      lambda: asyncio.gather(*(trivial(n) for n in range(COUNT))),
                      number=5, repeat=7),
        compare("syncify() round trip through the default portal", lambda: native_bridge(1),
                lambda: python_bridge(1), number=2000),
    ]
