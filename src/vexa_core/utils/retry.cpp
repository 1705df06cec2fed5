// vexa_core.utils.retry: deprecated alias of vexa_core.retry
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_retry(nb::module_ &m) {
    m.doc() = "DEPRECATED: Import from vexa_core.retry instead.\n\n"
              "This module is deprecated and will be removed in a future release.\n"
              "Please update your imports to use the canonical location:\n\n"
              "    from vexa_core.retry import RetryConfig, retry\n";
    m.attr("warnings") = import("warnings");
    const auto names = {"BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"};
    from_import(m, "vexa_core.retry", names);
    // Level 1 is the importing line: the module body has no Python frame of its own.
    warn(PyExc_DeprecationWarning, "vexa_core.utils.retry is deprecated. Import from vexa_core.retry instead.", 1);
    set_all(m, names);
}
