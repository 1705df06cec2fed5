from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, Final, Generic, ParamSpec, Protocol, overload, type_check_only

from mcp.client.session import ClientSession
from mcp.types import Tool as MCPTool
from pydantic import BaseModel
from typing_extensions import TypeVar

P = ParamSpec("P")
R = TypeVar("R")
_T = TypeVar("_T")
# A tool's function and the result of its `invoke`, as `tool` records them. Both are covariant so that tools of
# different functions join to a tool type: a list of them takes any other `Tool` added later (an invariant
# ParamSpec would join them to `object`). Unbounded: mypy joins two functions of different signatures to
# `builtins.function`, which a bound of `Callable[..., Any]` would refuse. A bare `Tool`, as a converter or a
# hand-written record gives, is `Tool[Any, Any]`.
_F_co = TypeVar("_F_co", covariant=True, default=Any)
_R_co = TypeVar("_R_co", covariant=True, default=Any)

TYPE_HINT_RETURN: Final = "return"
ARGUMENTS_FIELDS: Final[tuple[str, ...]]
TERMINATING_FIELDS: Final[tuple[str, ...]]

# `tool` reads the function's `__name__`, which a `functools.partial` lacks. An object with `__call__` lacks it
# too as a rule; one that has it passes here, though `tool` takes only functions and methods at run time.
@type_check_only
class _NamedCallable(Protocol[P, _R_co]):
    __name__: str
    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> _R_co: ...

# No function returns this; only a result typed `Any`, or not known at all (an unannotated lambda), matches it.
# Without the overload that takes such functions first, `Any` would match the coroutine overload, and a tool
# of a function returning a JSON value would be typed as giving a coroutine.
@type_check_only
class _AnyResult: ...

# A coroutine function also matches the general overload, with another result: the first one wins. (A plain
# function that returns a coroutine is typed as a coroutine function too, though `invoke` then gives its
# coroutine unawaited.)
@type_check_only
class _ToolDecorator(Protocol):
    @overload
    def __call__(self, func: _NamedCallable[P, _AnyResult], /) -> Tool[Callable[P, Any], Any]: ...
    @overload
    def __call__(
        self, func: _NamedCallable[P, Coroutine[Any, Any, R]], /
    ) -> Tool[Callable[P, Coroutine[Any, Any, R]], R]: ...
    @overload
    def __call__(self, func: _NamedCallable[P, R], /) -> Tool[Callable[P, R], R]: ...

# Applied to a callable, directly or as a bare decorator, `tool` gives a `Tool`; called without one it gives
# the decorator that does. That form takes no positional argument (`tool(None)` works at run time too): a
# callable typed `Any` would match one, and pyright would take the tool of such a callable for the decorator.
@overload
def tool(
    _func: _NamedCallable[P, _AnyResult],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> Tool[Callable[P, Any], Any]: ...
@overload
def tool(
    _func: _NamedCallable[P, Coroutine[Any, Any, R]],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> Tool[Callable[P, Coroutine[Any, Any, R]], R]: ...
@overload
def tool(
    _func: _NamedCallable[P, R],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> Tool[Callable[P, R], R]: ...
@overload
def tool(
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> _ToolDecorator: ...

# A record is called as its function is; the name and the function itself are set by `tool` on the records
# it makes (a record built by hand has neither). They are declared on a base of their own, which no checker
# takes for a model: annotated in `Tool`'s body, they would be fields, which the constructor of every subclass
# of `Tool` would require.
@type_check_only
class _FunctionAttributes(Generic[_F_co]):
    __call__: _F_co
    __wrapped__: _F_co
    __name__: str
    __qualname__: str

# A record that `tool` makes of a function is called as the function `_F_co` is, and its `invoke` gives the
# function's result `_R_co`, awaited when the function is a coroutine function; it also carries the function's
# name, documentation and the function itself. `invoke` takes keyword arguments only, which the function's type
# cannot express, so they go unchecked.
class Tool(BaseModel, _FunctionAttributes[_F_co], Generic[_F_co, _R_co]):
    name: str
    input_schema: dict[str, Any]
    description: str | None = None
    title: str | None = None
    output_schema: dict[str, Any] | None = None
    annotations: dict[str, Any] | None = None
    meta: dict[str, Any] | None = None
    func: Callable[..., Any] | None = None
    is_async: bool = False
    # The schemas may be given as model classes; validation stores their JSON Schemas, which the fields hold
    # from then on. The constructors that the checkers make for a subclass from its fields take mappings only
    # (a subclass passes `Model.model_json_schema()`): typing the fields as taking a class too would type what
    # is read back, or what is assigned later, as a class as well.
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
    # A function typed as giving another awaitable, as a typed async decorator's `Callable[P, Awaitable[R]]` types
    # its `async def` wrapper, makes a tool of the general overload of `tool`, whose result is that awaitable:
    # `invoke` gives what it awaits to, as for a coroutine function. (A plain function that returns an awaitable
    # is typed so too, though `invoke` then gives the awaitable.) An overload of `tool` of its own would do the
    # same, but mypy takes a function typed as giving `Coroutine[Any, Any, R]` to match it and the coroutine
    # overload alike, and types the tool of such a function `Tool[Any, Any]`.
    @overload
    async def invoke(self: Tool[Callable[..., Awaitable[_T]], Awaitable[_T]], **kwargs: Any) -> _T: ...
    @overload
    async def invoke(self, **kwargs: Any) -> _R_co: ...

# The most pages of tools `load_mcp_tools` requests; a server that still announces a new one after them
# fails the listing with RuntimeError.
MAX_MCP_TOOL_PAGES: int

async def load_mcp_tools(session: ClientSession) -> list[Tool]: ...
