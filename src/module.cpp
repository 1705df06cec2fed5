// vexa_core: the extension's entry point, the package root and the table of its dotted modules
#include "runtime/runtime.h"

namespace nb = nanobind;

// One line per dotted module: its name, the exec function of its file, whether it is a package.
#define VEXA_CORE_MODULES(X)                                                                  \
    X("vexa_core.adapters", exec_adapters, true)                                              \
    X("vexa_core.adapters.mcp", exec_adapters_mcp, true)                                      \
    X("vexa_core.adapters.mcp.mcp_server_adapter", exec_adapters_mcp_mcp_server_adapter, false) \
    X("vexa_core.adapters.tool", exec_adapters_tool, true)                                    \
    X("vexa_core.adapters.tool.google_adk", exec_adapters_tool_google_adk, false)             \
    X("vexa_core.adapters.tool.langchain", exec_adapters_tool_langchain, false)               \
    X("vexa_core.adapters.tool.mcp", exec_adapters_tool_mcp, false)                           \
    X("vexa_core.concurrency", exec_concurrency, false)                                       \
    X("vexa_core.constants", exec_constants, false)                                           \
    X("vexa_core.exceptions", exec_exceptions, false)                                         \
    X("vexa_core.logging", exec_logging, false)                                               \
    X("vexa_core.observability", exec_observability, true)                                    \
    X("vexa_core.observability.content_capture", exec_observability_content_capture, false)   \
    X("vexa_core.observability.component_io_capture", exec_observability_component_io_capture, false) \
    X("vexa_core.observability.tracing", exec_observability_tracing, false)                   \
    X("vexa_core.retry", exec_retry, false)                                                   \
    X("vexa_core.schema", exec_schema, true)                                                  \
    X("vexa_core.schema.chunk", exec_schema_chunk, false)                                     \
    X("vexa_core.schema.context_config", exec_schema_context_config, false)                   \
    X("vexa_core.schema.event", exec_schema_event, false)                                     \
    X("vexa_core.schema.graph", exec_schema_graph, false)                                     \
    X("vexa_core.schema.multimodal", exec_schema_multimodal, true)                            \
    X("vexa_core.schema.multimodal.audio_transcript", exec_schema_multimodal_audio_transcript, false) \
    X("vexa_core.schema.multimodal.media", exec_schema_multimodal_media, false)               \
    X("vexa_core.schema.multimodal.video_caption", exec_schema_multimodal_video_caption, false) \
    X("vexa_core.schema.tool", exec_schema_tool, false)                                       \
    X("vexa_core.utils", exec_utils, true)                                                    \
    X("vexa_core.utils.concurrency", exec_utils_concurrency, false)                           \
    X("vexa_core.utils.imports", exec_utils_imports, false)                                   \
    X("vexa_core.utils.logger_manager", exec_utils_logger_manager, false)                     \
    X("vexa_core.utils.repr", exec_utils_repr, false)                                         \
    X("vexa_core.utils.retry", exec_utils_retry, false)                                       \
    X("vexa_core.utils.validation", exec_utils_validation, false)

#ifdef VEXA_CORE_TESTING
#define VEXA_CORE_TEST_MODULES(X)                                  \
    X("vexa_core._testing", exec__testing, false)                  \
    X("vexa_core._testing_flaky", exec__testing_flaky, false)      \
    X("vexa_core._testing_hooked_a", exec__testing_hooked, false)  \
    X("vexa_core._testing_hooked_b", exec__testing_hooked, false)  \
    X("vexa_core._testing_pkg", exec__testing_pkg, true)           \
    X("vexa_core._testing_pkg.child", exec__testing_pkg_child, false) \
    X("vexa_core._testing_warns", exec__testing_warns, false)
#else
#define VEXA_CORE_TEST_MODULES(X)
#endif

#define VEXA_DECLARE(name, exec, package) void exec(nb::module_ &);
VEXA_CORE_MODULES(VEXA_DECLARE)
VEXA_CORE_TEST_MODULES(VEXA_DECLARE)
#undef VEXA_DECLARE

namespace {

#define VEXA_ENTRY(name, exec, package) {name, exec, package},
const vx::ModuleEntry module_table[] = {VEXA_CORE_MODULES(VEXA_ENTRY) VEXA_CORE_TEST_MODULES(VEXA_ENTRY)};
#undef VEXA_ENTRY

}  // namespace

NB_MODULE(vexa_core, m) {
    m.doc() = "Provides fundamental components and utilities.";
    vx::init_runtime(m);
    vx::init_modules(m, module_table);
}
