from collections.abc import Awaitable, Callable, Coroutine
from logging import Logger
from typing import Any, ParamSpec, TypeVar

from anyio import CapacityLimiter
from anyio.from_thread import BlockingPortal

P = ParamSpec("P")
R = TypeVar("R")
T = TypeVar("T")

logger: Logger

def get_default_portal() -> BlockingPortal: ...
def asyncify(
    func: Callable[P, R], *, cancellable: bool = False, limiter: CapacityLimiter | None = None
) -> Callable[P, Coroutine[Any, Any, R]]: ...
def syncify(async_func: Callable[P, Awaitable[R]], *, portal: BlockingPortal | None = None) -> Callable[P, R]: ...
async def parallel_gather(*coroutines: Coroutine[Any, Any, T], max_concurrency: int | None = None) -> list[T]: ...
