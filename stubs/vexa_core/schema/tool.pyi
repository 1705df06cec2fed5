from collections.abc import Callable
from typing import Any, Final, overload

from mcp.client.session import ClientSession
from mcp.types import Tool as MCPTool
from pydantic import BaseModel

TYPE_HINT_RETURN: Final = "return"
ARGUMENTS_FIELDS: Final[tuple[str, ...]]
TERMINATING_FIELDS: Final[tuple[str, ...]]

# Applied to a callable, directly or as a bare decorator, `tool` gives a `Tool`;
# called without one it gives the decorator that does.
@overload
def tool(
    _func: Callable[..., object],
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> Tool: ...
@overload
def tool(
    _func: None = None,
    *,
    name: str | None = None,
    description: str | None = None,
    title: str | None = None,
) -> Callable[[Callable[..., object]], Tool]: ...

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
