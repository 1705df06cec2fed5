// vexa_core.adapters.tool: the converters from Google ADK, LangChain and MCP tool descriptions to Tool records
#include "runtime/runtime.h"

using namespace vx;

void exec_adapters_tool(nb::module_ &m) {
    m.doc() = "Tool adapters for external formats.";
    from_import(m, "vexa_core.adapters.tool.google_adk", {"from_google_function"});
    from_import(m, "vexa_core.adapters.tool.langchain", {"from_langchain_tool"});
    from_import(m, "vexa_core.adapters.tool.mcp", {"from_mcp_tool"});
    set_all(m, {"from_langchain_tool", "from_google_function", "from_mcp_tool"});
}
