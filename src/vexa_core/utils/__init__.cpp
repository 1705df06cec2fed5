// vexa_core.utils: the utilities package surface, gathering the names of its modules
#include "runtime/runtime.h"

using namespace vx;

void exec_utils(nb::module_ &m) {
    m.doc() = "Utility modules for use in the VEXA Core package.";
    from_import(m, "vexa_core.utils.concurrency", {"asyncify", "get_default_portal", "syncify"});
    from_import(m, "vexa_core.utils.imports", {"check_optional_packages", "deprecated"});
    from_import(m, "vexa_core.utils.logger_manager", {"LoggerManager"});
    from_import(m, "vexa_core.utils.repr", {"get_value_repr"});
    from_import(m, "vexa_core.utils.retry", {"RetryConfig", "retry"});
    from_import(m, "vexa_core.utils.validation", {"is_valid_url", "validate_enum", "validate_string_enum"});
    set_all(m, {"LoggerManager", "RetryConfig", "asyncify", "check_optional_packages", "deprecated",
                "get_default_portal", "get_value_repr", "retry", "syncify", "is_valid_url", "validate_enum",
                "validate_string_enum"});
}
