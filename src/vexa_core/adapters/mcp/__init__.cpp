// vexa_core.adapters.mcp: the public surface of the MCP server adapter
#include "runtime/runtime.h"

using namespace vx;

void exec_adapters_mcp(nb::module_ &m) {
    m.doc() = "MCP adapter module for deep research integration.";
    from_import(m, "vexa_core.adapters.mcp.mcp_server_adapter",
                {"MCPServerAdapter", "MCPToolAdapterConfig", "UpstreamToolError"});
    set_all(m, {"MCPServerAdapter", "MCPToolAdapterConfig", "UpstreamToolError"});
}
