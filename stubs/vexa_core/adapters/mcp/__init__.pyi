from vexa_core.adapters.mcp.mcp_server_adapter import MCPServerAdapter as MCPServerAdapter
from vexa_core.adapters.mcp.mcp_server_adapter import MCPToolAdapterConfig as MCPToolAdapterConfig
from vexa_core.adapters.mcp.mcp_server_adapter import UpstreamToolError as UpstreamToolError

__all__ = ["MCPServerAdapter", "MCPToolAdapterConfig", "UpstreamToolError"]
