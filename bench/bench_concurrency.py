"""parallel_gather under a cap against asyncio.gather with a semaphore, over many trivial coroutines."""

import asyncio

from harness import compare_async

from vexa_core.concurrency import parallel_gather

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


def run():
    return [
        compare_async(f"parallel_gather(max_concurrency={CAP}) over {COUNT:,} coroutines",
                      lambda: parallel_gather(*(trivial(n) for n in range(COUNT)), max_concurrency=CAP),
                      lambda: gather_with_semaphore([trivial(n) for n in range(COUNT)], CAP),
                      number=5, repeat=7, target=1.0),
        compare_async(f"parallel_gather() over {COUNT:,} coroutines, no cap",
                      lambda: parallel_gather(*(trivial(n) for n in range(COUNT))),
                      lambda: asyncio.gather(*(trivial(n) for n in range(COUNT))),
                      number=5, repeat=7),
    ]
