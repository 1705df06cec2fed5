from vexa_core.adapters.tool import from_google_function as from_google_function
from vexa_core.adapters.tool import from_langchain_tool as from_langchain_tool

__all__ = ["from_google_function", "from_langchain_tool"]
