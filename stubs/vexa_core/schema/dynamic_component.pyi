from collections.abc import Awaitable, Callable, Mapping
from enum import StrEnum
from typing import Any, Generic, TypeAlias, TypeVar, overload

from vexa_core.schema.component import Component

T = TypeVar("T")
ComponentT = TypeVar("ComponentT", bound=Component)
CanonicalValue: TypeAlias = object

_V = TypeVar("_V")

class LazyMode(StrEnum):
    RUNTIME = "runtime"
    RESOLVER = "resolver"
    ASYNC_RESOLVER = "async_resolver"

class Lazy(Generic[T]):
    def __init__(
        self,
        *,
        mode: LazyMode,
        runtime_name: str | None = None,
        fn: Callable[..., T | Awaitable[T]] | None = None,
        arg_name: str | list[str] | None = None,
    ) -> None: ...
    # The run argument's value is not known here: the binding may be annotated with the type it will have.
    @staticmethod
    def from_runtime(name: str) -> Lazy[Any]: ...
    @staticmethod
    def resolver(fn: Callable[..., _V], *, arg_name: str | list[str] | None = None) -> Lazy[_V]: ...
    # An awaitable result is awaited once; a plain result is taken as it is.
    @overload
    @staticmethod
    def async_resolver(fn: Callable[..., Awaitable[_V]], *, arg_name: str | list[str] | None = None) -> Lazy[_V]: ...
    @overload
    @staticmethod
    def async_resolver(fn: Callable[..., _V], *, arg_name: str | list[str] | None = None) -> Lazy[_V]: ...
    async def resolve(self, runtime_kwargs: Mapping[str, object]) -> tuple[T, set[str]]: ...

class DynamicComponent(Component, Generic[ComponentT]):
    # `init_kwargs` values are literal constructor arguments or `Lazy` bindings.
    def __init__(
        self,
        component_class: type[ComponentT],
        init_kwargs: dict[str, Any] | None = None,
        cache_instances: bool = False,
        cache_size: int | None = 256,
    ) -> None: ...
