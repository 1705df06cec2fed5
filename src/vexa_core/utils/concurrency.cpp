// vexa_core.utils.concurrency: deprecated alias of vexa_core.concurrency
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_concurrency(nb::module_ &m) {
    m.doc() = "DEPRECATED: Import from vexa_core.concurrency instead.\n\n"
              "This module is deprecated and will be removed in a future release.\n"
              "Please update your imports to use the canonical location:\n\n"
              "    from vexa_core.concurrency import asyncify, get_default_portal, syncify\n";
    m.attr("warnings") = import("warnings");
    nb::module_ concurrency = import("vexa_core.concurrency");
    for (const char *name : {"asyncify", "get_default_portal", "syncify"}) m.attr(name) = concurrency.attr(name);
    // Level 1 is the importing line: the module body has no Python frame of its own.
    warn(PyExc_DeprecationWarning,
         "vexa_core.utils.concurrency is deprecated. Import from vexa_core.concurrency instead.", 1);
    nb::list all;
    for (const char *name : {"asyncify", "get_default_portal", "syncify"}) all.append(name);
    m.attr("__all__") = all;
}
