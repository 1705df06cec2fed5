// vexa_core.schema: the public entry to the records, the component base class and the tools
#include "runtime/runtime.h"

using namespace vx;

void exec_schema(nb::module_ &m) {
    m.doc() = "Modules concerning the schemas used throughout the Gen AI applications.";
    struct Export {
        const char *module;
        std::initializer_list<const char *> names;
    };
    const Export exports[] = {
        {"vexa_core.schema.chunk", {"Chunk"}},
        {"vexa_core.schema.context_config", {"ContextConfig"}},
        {"vexa_core.schema.event", {"Event"}},
        {"vexa_core.schema.graph", {"Edge", "Graph", "Node"}},
    };
    for (const Export &e : exports) {
        nb::module_ module = import(e.module);
        for (const char *name : e.names) m.attr(name) = module.attr(name);
    }
    nb::list all;
    for (const char *name : {"Chunk", "ContextConfig", "Edge", "Event", "Graph", "Node"}) all.append(name);
    m.attr("__all__") = all;
}
