// vexa_core.utils.logger_manager: deprecated alias of vexa_core.logging
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_logger_manager(nb::module_ &m) {
    m.doc() = "This module is deprecated and will be removed in a future release. Import LoggerManager from "
              "vexa_core.logging instead.";
    m.attr("warnings") = import("warnings");
    from_import(m, "vexa_core.logging",
                {"DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_KEY", "LOG_FORMAT_MAP", "RICH_CLOSE_TAG",
                 "TEXT_COLOR_MAP", "LoggerManager", "SimpleRichHandler", "TextRichHandler"});
    // Level 1 is the importing line: the module body has no Python frame of its own.
    warn(PyExc_DeprecationWarning,
         "vexa_core.utils.logger_manager is deprecated. Import from vexa_core.logging instead.", 1);
    set_all(m, {"DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_MAP", "LOG_FORMAT_KEY", "LoggerManager",
                "RICH_CLOSE_TAG", "SimpleRichHandler", "TEXT_COLOR_MAP", "TextRichHandler"});
}
