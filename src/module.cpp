// vexa_core: the extension's entry point, the package root and the table of its dotted modules
#include "runtime/runtime.h"

namespace nb = nanobind;

// One line per dotted module: its name, the exec function of its file, whether it is a package.
#define VEXA_CORE_MODULES(X)                                                                  \
    X("vexa_core.adapters", exec_adapters, true)                                              \
    X("vexa_core.adapters.mcp", exec_adapters_mcp, true)                                      \
    X("vexa_core.adapters.mcp._redaction", exec_adapters_mcp__redaction, false)               \
    X("vexa_core.adapters.mcp.mcp_server_adapter", exec_adapters_mcp_mcp_server_adapter, false) \
    X("vexa_core.adapters.tool", exec_adapters_tool, true)                                    \
    X("vexa_core.adapters.tool.google_adk", exec_adapters_tool_google_adk, false)             \
    X("vexa_core.adapters.tool.langchain", exec_adapters_tool_langchain, false)               \
    X("vexa_core.adapters.tool.mcp", exec_adapters_tool_mcp, false)                           \
    X("vexa_core.concurrency", exec_concurrency, false)                                       \
    X("vexa_core.constants", exec_constants, false)                                           \
    X("vexa_core.event", exec_event, true)                                                    \
    X("vexa_core.event.event_emitter", exec_event_event_emitter, false)                       \
    X("vexa_core.event.handler", exec_event_handler, true)                                    \
    X("vexa_core.event.handler.console_event_handler", exec_event_handler_console_event_handler, false) \
    X("vexa_core.event.handler.event_handler", exec_event_handler_event_handler, false)       \
    X("vexa_core.event.handler.print_event_handler", exec_event_handler_print_event_handler, false) \
    X("vexa_core.event.handler.stream_event_handler", exec_event_handler_stream_event_handler, false) \
    X("vexa_core.event.hook", exec_event_hook, true)                                          \
    X("vexa_core.event.hook.event_hook", exec_event_hook_event_hook, false)                   \
    X("vexa_core.event.hook.json_stringify_event_hook", exec_event_hook_json_stringify_event_hook, false) \
    X("vexa_core.event.messenger", exec_event_messenger, false)                               \
    X("vexa_core.exceptions", exec_exceptions, false)                                         \
    X("vexa_core.logging", exec_logging, false)                                               \
    X("vexa_core.observability", exec_observability, true)                                    \
    X("vexa_core.observability.content_capture", exec_observability_content_capture, false)   \
    X("vexa_core.observability.component_io_capture", exec_observability_component_io_capture, false) \
    X("vexa_core.observability.tracing", exec_observability_tracing, false)                   \
    X("vexa_core.retry", exec_retry, false)                                                   \
    X("vexa_core.schema", exec_schema, true)                                                  \
    X("vexa_core.schema.chunk", exec_schema_chunk, false)                                     \
    X("vexa_core.schema.component", exec_schema_component, false)                             \
    X("vexa_core.schema.context_config", exec_schema_context_config, false)                   \
    X("vexa_core.schema.dynamic_component", exec_schema_dynamic_component, false)             \
    X("vexa_core.schema.event", exec_schema_event, false)                                     \
    X("vexa_core.schema.graph", exec_schema_graph, false)                                     \
    X("vexa_core.schema.multimodal", exec_schema_multimodal, true)                            \
    X("vexa_core.schema.multimodal.audio_transcript", exec_schema_multimodal_audio_transcript, false) \
    X("vexa_core.schema.multimodal.media", exec_schema_multimodal_media, false)               \
    X("vexa_core.schema.multimodal.video_caption", exec_schema_multimodal_video_caption, false) \
    X("vexa_core.schema.schema_generator", exec_schema_schema_generator, false)               \
    X("vexa_core.schema.tool", exec_schema_tool, false)                                       \
    X("vexa_core.schema.utils", exec_schema_utils, true)                                      \
    X("vexa_core.schema.utils.analyzer", exec_schema_utils_analyzer, false)                   \
    X("vexa_core.schema.utils.main_method_resolver", exec_schema_utils_main_method_resolver, false) \
    X("vexa_core.utils", exec_utils, true)                                                    \
    X("vexa_core.utils.analyzer", exec_utils_analyzer, false)                                 \
    X("vexa_core.utils.binary_handler_factory", exec_utils_binary_handler_factory, false)     \
    X("vexa_core.utils.chunk_metadata_merger", exec_utils_chunk_metadata_merger, false)       \
    X("vexa_core.utils.concurrency", exec_utils_concurrency, false)                           \
    X("vexa_core.utils.event_formatter", exec_utils_event_formatter, false)                   \
    X("vexa_core.utils.google_sheets", exec_utils_google_sheets, false)                       \
    X("vexa_core.utils.imports", exec_utils_imports, false)                                   \
    X("vexa_core.utils.logger_manager", exec_utils_logger_manager, false)                     \
    X("vexa_core.utils.merger_method", exec_utils_merger_method, false)                       \
    X("vexa_core.utils.mergers", exec_utils_mergers, false)                                   \
    X("vexa_core.utils.repr", exec_utils_repr, false)                                         \
    X("vexa_core.utils.retry", exec_utils_retry, false)                                       \
    X("vexa_core.utils.similarity", exec_utils_similarity, false)                             \
    X("vexa_core.utils.validation", exec_utils_validation, false)

#ifdef VEXA_CORE_TESTING
// Compiled only when VEXA_CORE_TESTING is defined, and uses the same X(name, exec, package) shape
// as the main list. Two module names share exec__testing_hooked, so the same function fills both
// "vexa_core._testing_hooked_a" and "vexa_core._testing_hooked_b".
#define VEXA_CORE_TEST_MODULES(X)                                  \
    X("vexa_core._testing", exec__testing, false)                  \
    X("vexa_core._testing_flaky", exec__testing_flaky, false)      \
    X("vexa_core._testing_hooked_a", exec__testing_hooked, false)  \
    X("vexa_core._testing_hooked_b", exec__testing_hooked, false)  \
    X("vexa_core._testing_pkg", exec__testing_pkg, true)           \
    X("vexa_core._testing_pkg.child", exec__testing_pkg_child, false) \
    X("vexa_core._testing_warns", exec__testing_warns, false)
#else
// Without VEXA_CORE_TESTING this expands to nothing, so each use below adds no declarations and no
// table entries.
#define VEXA_CORE_TEST_MODULES(X)
#endif

// Turns each table line into a declaration of its exec function, which takes the module to fill.
// exec__testing_hooked is declared twice when testing is on, which C++ allows because the two
// declarations are identical.
#define VEXA_DECLARE(name, exec, package) void exec(nb::module_ &);
// The test list is expanded right after the main list, so declarations and table entries come from
// one source and cannot drift apart.
VEXA_CORE_MODULES(VEXA_DECLARE)
VEXA_CORE_TEST_MODULES(VEXA_DECLARE)
#undef VEXA_DECLARE

namespace {

// Each line becomes a brace initializer {name, exec, package} for vx::ModuleEntry in that field
// order. The trailing comma is legal inside an array initializer, so the last entry needs no
// special case.
#define VEXA_ENTRY(name, exec, package) {name, exec, package},
// The array's length is the number of entries the two lists expand to. Entries keep the listed
// order, with test modules last, so each package line, such as "vexa_core.adapters", comes before
// its children, such as "vexa_core.adapters.mcp". The anonymous namespace keeps the table internal
// to this file.
const vx::ModuleEntry module_table[] = {VEXA_CORE_MODULES(VEXA_ENTRY) VEXA_CORE_TEST_MODULES(VEXA_ENTRY)};
#undef VEXA_ENTRY

}  // namespace

// The interpreter finds an extension's initializer by the name PyInit_ followed by the module
// name, so this must stay PyInit_vexa_core. extern "C" keeps that symbol unmangled, and NB_EXPORT
// makes it visible from the shared library.
extern "C" NB_EXPORT PyObject *PyInit_vexa_core(void) {
    // vx::package_definition receives the package name, its docstring and the whole table, and its
    // result is returned unchanged as the result of the import.
    return vx::package_definition("vexa_core", "Provides fundamental components and utilities.", module_table);
}
