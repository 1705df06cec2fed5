from collections.abc import Callable
from typing import Any

# The MCP SDK's own client timeouts, with which the upstream connections are made.
from mcp.shared._httpx_utils import MCP_DEFAULT_SSE_READ_TIMEOUT as MCP_DEFAULT_SSE_READ_TIMEOUT
from mcp.shared._httpx_utils import MCP_DEFAULT_TIMEOUT as MCP_DEFAULT_TIMEOUT
from mcp.types import CallToolResult
from pydantic import BaseModel, Field

class UpstreamToolError(Exception):
    tool_name: str
    upstream_tool: str
    message: str
    def __init__(self, tool_name: str, upstream_tool: str, message: str, *, cause: BaseException | None = None) -> None: ...

class MCPToolAdapterConfig(BaseModel):
    name: str
    upstream_tool: str
    description: str
    # Declared first: it is the default of transport_output_func.
    @staticmethod
    def default_transform_output(result: CallToolResult) -> str: ...
    # Exposed parameter name -> upstream parameter name; its keys are the exposed tool's parameters.
    input_mapping: dict[str, Any] = Field(default_factory=dict)
    transport_output_func: Callable[[CallToolResult], Any] = default_transform_output
    def get_upstream_args(self, exposed_args: dict[str, Any]) -> dict[str, Any]: ...

class MCPServerAdapter:
    mcp_url: str
    tool_configs: list[MCPToolAdapterConfig]
    server_name: str
    def __init__(self, mcp_url: str, tool_configs: list[MCPToolAdapterConfig], *, server_name: str = "mcp-adapter") -> None: ...
    async def serve(self, *, host: str = "127.0.0.1", port: int = 7777) -> None: ...
