// vexa_core.utils: the utilities package surface, gathering the names of its modules
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// `from module import name, ...` into the package namespace.
void bind_from(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    nb::module_ source = import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

}  // namespace

void exec_utils(nb::module_ &m) {
    m.doc() = "Utility modules for use in the VEXA Core package.";
    bind_from(m, "vexa_core.utils.concurrency", {"asyncify", "get_default_portal", "syncify"});
    bind_from(m, "vexa_core.utils.imports", {"check_optional_packages", "deprecated"});
    bind_from(m, "vexa_core.utils.logger_manager", {"LoggerManager"});
    bind_from(m, "vexa_core.utils.repr", {"get_value_repr"});
    bind_from(m, "vexa_core.utils.retry", {"RetryConfig", "retry"});
    bind_from(m, "vexa_core.utils.validation", {"is_valid_url", "validate_enum", "validate_string_enum"});
    nb::list all;
    for (const char *name : {"LoggerManager", "RetryConfig", "asyncify", "check_optional_packages", "deprecated",
                             "get_default_portal", "get_value_repr", "retry", "syncify", "is_valid_url",
                             "validate_enum", "validate_string_enum"})
        all.append(name);
    m.attr("__all__") = all;
}
