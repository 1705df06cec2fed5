// vexa_core.utils.concurrency: deprecated alias of vexa_core.concurrency
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_concurrency(nb::module_ &m) {
    m.doc() = "DEPRECATED: Import from vexa_core.concurrency instead.\n\n"
              "This module is deprecated and will be removed in a future release.\n"
              "Please update your imports to use the canonical location:\n\n"
              "    from vexa_core.concurrency import asyncify, get_default_portal, syncify\n";
    m.attr("warnings") = import("warnings");
    from_import(m, "vexa_core.concurrency", {"asyncify", "get_default_portal", "syncify"});
    // Level 1 is the importing line: the module body has no Python frame of its own.
    warn(PyExc_DeprecationWarning,
         "vexa_core.utils.concurrency is deprecated. Import from vexa_core.concurrency instead.", 1);
    set_all(m, {"asyncify", "get_default_portal", "syncify"});
}
