from collections.abc import Awaitable, Callable, Coroutine
from logging import Logger
from typing import Any, Final, ParamSpec, Protocol, TypeVar, overload, type_check_only

from pydantic import BaseModel, Field
from typing_extensions import Self

_P = ParamSpec("_P")
T = TypeVar("T")

logger: Logger
BASE_EXPONENTIAL_BACKOFF: Final = 2.0

class RetryConfig(BaseModel):
    max_retries: int = 0
    base_delay: float = 1.0
    max_delay: float = 10.0
    jitter: bool = True
    timeout: float | None = None
    retry_on_exceptions: tuple[type[Exception], ...] = (Exception,)
    non_retryable_exceptions: tuple[type[Exception], ...] = (TimeoutError,)
    error_translators: list[Callable[[Exception], Exception]] = Field(default_factory=list)
    def validate_delay_constraints(self) -> Self: ...

def _calculate_delay(attempt: int, config: RetryConfig) -> float: ...
async def _retry_async(
    func: Callable[..., Any], *args: Any, retry_config: RetryConfig | None = None, **kwargs: Any
) -> Any: ...
@type_check_only
class _RetryDecorator(Protocol):
    # Coroutine functions stay coroutine functions; any other callable becomes a blocking function whose
    # result (awaited first when it is awaitable) is computed on the blocking portal.
    @overload
    def __call__(self, func: Callable[_P, Coroutine[Any, Any, T]], /) -> Callable[_P, Coroutine[Any, Any, T]]: ...
    @overload
    def __call__(self, func: Callable[_P, Awaitable[T]], /) -> Callable[_P, T]: ...
    @overload
    def __call__(self, func: Callable[_P, T], /) -> Callable[_P, T]: ...

# Direct form: a coroutine that runs `func(*args, **kwargs)` with retries and gives its (awaited) result.
# Without `retry_config` the arguments are checked against `func`; with it they cannot be, since a
# keyword-only parameter cannot sit between `*args: P.args` and `**kwargs: P.kwargs`. mypy calls the last two
# unreachable because some `func` could itself take `retry_config`; calls that pass it do reach them.
@overload
def retry(
    func_or_config: Callable[_P, Awaitable[T]], *args: _P.args, **kwargs: _P.kwargs
) -> Coroutine[Any, Any, T]: ...
@overload
def retry(func_or_config: Callable[_P, T], *args: _P.args, **kwargs: _P.kwargs) -> Coroutine[Any, Any, T]: ...
@overload
def retry(  # type: ignore[overload-cannot-match]
    func_or_config: Callable[..., Awaitable[T]], *args: Any, retry_config: RetryConfig | None, **kwargs: Any
) -> Coroutine[Any, Any, T]: ...
@overload
def retry(  # type: ignore[overload-cannot-match]
    func_or_config: Callable[..., T], *args: Any, retry_config: RetryConfig | None, **kwargs: Any
) -> Coroutine[Any, Any, T]: ...

# Decorator form: `@retry()`, `@retry(config)` or `@retry(retry_config=config)`; giving both is an error.
@overload
def retry(func_or_config: RetryConfig | None = None) -> _RetryDecorator: ...
@overload
def retry(*, retry_config: RetryConfig | None) -> _RetryDecorator: ...
