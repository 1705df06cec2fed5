from collections.abc import Awaitable, Callable, Coroutine
from logging import Logger
from typing import Any, ParamSpec, TypeVar

from anyio import CapacityLimiter
from anyio.from_thread import BlockingPortal

_P = ParamSpec("_P")
_R = TypeVar("_R")
_T = TypeVar("_T")

logger: Logger

def get_default_portal() -> BlockingPortal: ...
def asyncify(
    func: Callable[_P, _R], *, cancellable: bool = False, limiter: CapacityLimiter | None = None
) -> Callable[_P, Coroutine[Any, Any, _R]]: ...
def syncify(async_func: Callable[_P, Awaitable[_R]], *, portal: BlockingPortal | None = None) -> Callable[_P, _R]: ...
async def parallel_gather(*coroutines: Coroutine[Any, Any, _T], max_concurrency: int | None = None) -> list[_T]: ...
