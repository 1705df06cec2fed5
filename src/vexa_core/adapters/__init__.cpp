// vexa_core.adapters: the converters from external tool formats, as one import
#include "runtime/runtime.h"

using namespace vx;

void exec_adapters(nb::module_ &m) {
    m.doc() = "Adapters for external formats.";
    from_import(m, "vexa_core.adapters.tool", {"from_google_function", "from_langchain_tool"});
    set_all(m, {"from_google_function", "from_langchain_tool"});
}
