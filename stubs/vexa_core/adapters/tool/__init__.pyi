from vexa_core.adapters.tool.google_adk import from_google_function as from_google_function
from vexa_core.adapters.tool.langchain import from_langchain_tool as from_langchain_tool
from vexa_core.adapters.tool.mcp import from_mcp_tool as from_mcp_tool

__all__ = ["from_langchain_tool", "from_google_function", "from_mcp_tool"]
