// vexa_core.schema: the public entry to the records, the component base class and the tools
#include "runtime/runtime.h"

using namespace vx;

void exec_schema(nb::module_ &m) {
    m.doc() = "Modules concerning the schemas used throughout the Gen AI applications.";
    from_import(m, "vexa_core.schema.chunk", {"Chunk"});
    from_import(m, "vexa_core.schema.context_config", {"ContextConfig"});
    from_import(m, "vexa_core.schema.event", {"Event"});
    from_import(m, "vexa_core.schema.graph", {"Edge", "Graph", "Node"});
    from_import(m, "vexa_core.schema.tool", {"Tool", "load_mcp_tools", "tool"});
    set_all(m, {"Chunk", "ContextConfig", "Edge", "Event", "Graph", "Node", "Tool", "load_mcp_tools", "tool"});
}
