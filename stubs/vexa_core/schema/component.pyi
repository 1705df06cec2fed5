from collections.abc import Awaitable, Callable, Coroutine
from logging import Logger
# The module binds TYPE_CHECKING at run time; imported, not re-exported, so stubtest finds it.
from typing import TYPE_CHECKING, Any, ClassVar, Self, TypeVar

from pydantic import BaseModel
from vexa_core.schema.dynamic_component import DynamicComponent
from vexa_core.schema.tool import Tool
from vexa_core.schema.utils.analyzer import RunProfile

_MainMethodT = TypeVar(
    "_MainMethodT",
    bound=Callable[..., Coroutine[Any, Any, Any]] | classmethod[Any, Any, Any] | staticmethod[Any, Any],
)

# Marks the method and returns it unchanged.
def main(method: _MainMethodT) -> _MainMethodT: ...

class Component:
    # Level at which a subclass's start and finish markers are logged; subclasses override it.
    _default_log_level: ClassVar[int]
    def __init_subclass__(cls, **kwargs: Any) -> None: ...
    @classmethod
    def get_main(cls) -> Callable[..., Awaitable[Any]] | None: ...
    # `init_kwargs` values are literal constructor arguments or `Lazy` bindings.
    @classmethod
    def to_dynamic(
        cls,
        init_kwargs: dict[str, Any] | None = None,
        cache_instances: bool = False,
        cache_size: int | None = 256,
    ) -> DynamicComponent[Self]: ...
    @property
    def input_params(self) -> type[BaseModel] | None: ...
    @property
    def log_level(self) -> int: ...
    @log_level.setter
    def log_level(self, level: int) -> None: ...
    @classmethod
    def set_global_log_level(cls, level: int) -> None: ...
    # The component's own logger, for use in subclasses; a custom logger may be assigned.
    @property
    def _logger(self) -> Logger: ...
    @_logger.setter
    def _logger(self, logger: Logger) -> None: ...
    async def run(self, **kwargs: Any) -> Any: ...
    def as_tool(self, name: str | None = None, description: str | None = None, title: str | None = None) -> Tool: ...
    async def release_resources(self) -> None: ...
    # Overridable: the JSON text recorded on the span for captured inputs and outputs.
    def _serialize_trace_content(self, content: Any) -> str: ...
    # Deprecated entry point of components that declare no main method.
    async def _run(self, **kwargs: Any) -> Any: ...
    @property
    def run_profile(self) -> RunProfile: ...
