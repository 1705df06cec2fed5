from mcp.client.session import ClientSession
from mcp.types import Tool as MCPTool

from vexa_core.schema.tool import Tool

def from_mcp_tool(session: ClientSession, mcp_tool: MCPTool) -> Tool: ...
