from typing import Any, Final

from vexa_core.schema.tool import Tool

class LangChainToolKeys:
    FUNC: Final = "func"
    COROUTINE: Final = "coroutine"
    RUN: Final = "_run"
    ARUN: Final = "_arun"
    NAME: Final = "name"
    DESCRIPTION: Final = "description"
    ARGS_SCHEMA: Final = "args_schema"
    ARGS: Final = "args"

# The implementation attributes, in the order they are looked up.
LANGCHAIN_FUNCTION_ATTRS: Final[tuple[str, str, str, str]]

# `langchain_tool` is a LangChain tool (a BaseTool, e.g. made with its tool decorator) or a mapping
# with the same keys. LangChain is not a dependency of vexa_core, so its types are not named here.
def from_langchain_tool(langchain_tool: Any) -> Tool: ...
