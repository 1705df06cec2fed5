from collections.abc import Callable, Coroutine
from typing import Any, Final, Generic, ParamSpec, Protocol, TypeVar, overload, type_check_only

from mcp.client.session import ClientSession
from mcp.types import Tool as MCPTool
from pydantic import BaseModel

_P = ParamSpec("_P")
_R = TypeVar("_R")
_R_co = TypeVar("_R_co", covariant=True)
# Unbounded: mypy joins two functions of different signatures to `builtins.function`, which a bound of
# `Callable[..., Any]` would refuse, joining their tools to `object` again.
_F_co = TypeVar("_F_co", covariant=True)

TYPE_HINT_RETURN: Final = "return"
ARGUMENTS_FIELDS: Final[tuple[str, ...]]
TERMINATING_FIELDS: Final[tuple[str, ...]]

# What `tool` makes of a function, as checkers see it: a `Tool` that is called as the function `_F_co` is and
# whose `invoke` gives the function's result `_R_co`, awaited when the function is a coroutine function. At
# run time the record is a plain `Tool` that carries the function's name, documentation and the function itself.
# Both parameters are covariant so that tools of different functions join to a tool type: a list of them is a
# list of `Tool`s (an invariant ParamSpec would join them to `object`). The call is the function's own, narrower
# than the plain record's. `invoke` takes keyword arguments only, which the function's type cannot express, so
# they go unchecked.
@type_check_only
class _FunctionTool(Tool, Generic[_F_co, _R_co]):
    __call__: _F_co  # type: ignore[assignment]  # pyright: ignore[reportIncompatibleMethodOverride]
    __wrapped__: _F_co
    __name__: str
    __qualname__: str
    __doc__: str | None
    __module__: str
    async def invoke(self, **kwargs: Any) -> _R_co: ...

# A coroutine function also matches the general overload, with another result: the first one wins. (A plain
# function that returns a coroutine is typed as a coroutine function too, though `invoke` then gives its
# coroutine unawaited.)
@type_check_only
class _ToolDecorator(Protocol):
    @overload
    def __call__(
        self, func: Callable[_P, Coroutine[Any, Any, _R]], /
    ) -> _FunctionTool[Callable[_P, Coroutine[Any, Any, _R]], _R]: ...
    @overload
    def __call__(self, func: Callable[_P, _R], /) -> _FunctionTool[Callable[_P, _R], _R]: ...

# Applied to a callable, directly or as a bare decorator, `tool` gives a `Tool`;
# called without one it gives the decorator that does.
@overload
def tool(
    _func: Callable[_P, Coroutine[Any, Any, _R]],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> _FunctionTool[Callable[_P, Coroutine[Any, Any, _R]], _R]: ...
@overload
def tool(
    _func: Callable[_P, _R],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> _FunctionTool[Callable[_P, _R], _R]: ...
@overload
def tool(
    _func: None = None,
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> _ToolDecorator: ...

class Tool(BaseModel):
    name: str
    input_schema: dict[str, Any]
    description: str | None = None
    title: str | None = None
    output_schema: dict[str, Any] | None = None
    annotations: dict[str, Any] | None = None
    meta: dict[str, Any] | None = None
    func: Callable[..., Any] | None = None
    is_async: bool = False
    # The schemas may be given as model classes; validation stores their JSON Schemas.
    def __init__(
        self,
        *,
        name: str,
        input_schema: dict[str, Any] | type[BaseModel],
        description: str | None = None,
        title: str | None = None,
        output_schema: dict[str, Any] | type[BaseModel] | None = None,
        annotations: dict[str, Any] | None = None,
        meta: dict[str, Any] | None = None,
        func: Callable[..., Any] | None = None,
        is_async: bool = False,
    ) -> None: ...
    # The converters always build a plain `Tool`, also when called on a subclass.
    @classmethod
    def from_langchain(cls, langchain_tool: Any) -> Tool: ...
    @classmethod
    def from_google_adk(cls, function_declaration: Any, func: Callable[..., Any] | None = None) -> Tool: ...
    @classmethod
    def from_mcp(cls, session: ClientSession, mcp_tool: MCPTool) -> Tool: ...
    @classmethod
    def validate_input_schema(cls, v: object) -> dict[str, Any]: ...
    @classmethod
    def validate_output_schema(cls, v: object) -> dict[str, Any] | None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    async def invoke(self, **kwargs: Any) -> Any: ...

async def load_mcp_tools(session: ClientSession) -> list[Tool]: ...
