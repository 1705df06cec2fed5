// vexa_core.utils.analyzer: deprecated alias of vexa_core.schema.utils.analyzer
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_analyzer(nb::module_ &m) {
    m.doc() = "An analyzer for the _run method of a component.\n\n"
              "This module has moved to vexa_core.schema.utils.analyzer. Importing from the old path\n"
              "vexa_core.utils.analyzer is deprecated and will be removed in a future version.\n";
    m.attr("warnings") = import("warnings");
    from_import(m, "vexa_core.schema.utils.analyzer",
                {"ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunAnalyzer",
                 "RunArgumentUsageType", "RunProfile", "analyze_method"});
    // Level 1 is the importing line: the module body has no Python frame of its own.
    warn(PyExc_DeprecationWarning,
         "Importing from vexa_core.utils.analyzer is deprecated. Use vexa_core.schema.utils.analyzer instead.", 1);
}
