from collections.abc import Callable, Coroutine
from typing import Any, Final, Generic, ParamSpec, Protocol, TypeVar, overload, type_check_only

from mcp.client.session import ClientSession
from mcp.types import Tool as MCPTool
from pydantic import BaseModel

_P = ParamSpec("_P")
_R = TypeVar("_R")
_R_co = TypeVar("_R_co", covariant=True)

TYPE_HINT_RETURN: Final = "return"
ARGUMENTS_FIELDS: Final[tuple[str, ...]]
TERMINATING_FIELDS: Final[tuple[str, ...]]

# What `tool` makes of a function, as checkers see it: a `Tool` whose call takes the function's arguments and
# gives its result, and whose `invoke` gives that result too. At run time the record is a plain `Tool`.
# `invoke` takes keyword arguments only, which a ParamSpec cannot express, so they go unchecked.
@type_check_only
class _FunctionTool(Tool, Generic[_P, _R_co]):
    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R_co: ...
    async def invoke(self, **kwargs: Any) -> _R_co: ...

# For a coroutine function: the call gives the coroutine, `invoke` awaits it. (A plain function that returns a
# coroutine is typed so too, though `invoke` then gives its coroutine unawaited.)
@type_check_only
class _CoroutineFunctionTool(Tool, Generic[_P, _R_co]):
    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> Coroutine[Any, Any, _R_co]: ...
    async def invoke(self, **kwargs: Any) -> _R_co: ...

# A coroutine function also matches the general overload, with another result: the first one wins.
@type_check_only
class _ToolDecorator(Protocol):
    @overload
    def __call__(  # type: ignore[overload-overlap]
        self, func: Callable[_P, Coroutine[Any, Any, _R]], /
    ) -> _CoroutineFunctionTool[_P, _R]: ...
    @overload
    def __call__(self, func: Callable[_P, _R], /) -> _FunctionTool[_P, _R]: ...

# Applied to a callable, directly or as a bare decorator, `tool` gives a `Tool`;
# called without one it gives the decorator that does.
@overload
def tool(  # type: ignore[overload-overlap]
    _func: Callable[_P, Coroutine[Any, Any, _R]],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> _CoroutineFunctionTool[_P, _R]: ...
@overload
def tool(
    _func: Callable[_P, _R],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> _FunctionTool[_P, _R]: ...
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
