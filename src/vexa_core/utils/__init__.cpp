// vexa_core.utils: the utilities package surface, gathering the names of its modules
#include "runtime/runtime.h"

using namespace vx;

void exec_utils(nb::module_ &m) {
    m.doc() = "Utility modules for use in the VEXA Core package.";
    // Every utility module loads here, in this order, so the alias modules warn in this order too. Binding
    // `binary_handler_factory` and `retry` replaces the submodules of those names with the functions.
    // This body may run while the schema package is still loading (a schema module imports
    // vexa_core.utils.repr); the analyzer needs no name of that package, so it loads all the same.
    from_import(m, "vexa_core.schema.utils.analyzer", {"RunAnalyzer"});
    from_import(m, "vexa_core.utils.analyzer",
                {"ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunArgumentUsageType", "RunProfile",
                 "analyze_method"});
    from_import(m, "vexa_core.utils.binary_handler_factory", {"BinaryHandlingStrategy", "binary_handler_factory"});
    from_import(m, "vexa_core.utils.chunk_metadata_merger", {"ChunkMetadataMerger"});
    from_import(m, "vexa_core.utils.concurrency", {"asyncify", "get_default_portal", "syncify"});
    from_import(m, "vexa_core.utils.event_formatter", {"format_chunk_for_logging", "format_chunk_message"});
    from_import(m, "vexa_core.utils.google_sheets", {"load_gsheets"});
    from_import(m, "vexa_core.utils.imports", {"check_optional_packages", "deprecated"});
    from_import(m, "vexa_core.utils.logger_manager", {"LoggerManager"});
    from_import(m, "vexa_core.utils.merger_method", {"MergerMethod"});
    from_import(m, "vexa_core.utils.mergers", {"concatenate", "merge_overlapping_strings", "pick_first", "pick_last"});
    from_import(m, "vexa_core.utils.repr", {"get_value_repr"});
    from_import(m, "vexa_core.utils.retry", {"RetryConfig", "retry"});
    from_import(m, "vexa_core.utils.similarity", {"cosine"});
    from_import(m, "vexa_core.utils.validation", {"is_valid_url", "validate_enum", "validate_string_enum"});
    set_all(m, {"ArgUsages",
                "BinaryHandlingStrategy",
                "ChunkMetadataMerger",
                "LoggerManager",
                "MethodSignature",
                "MergerMethod",
                "ParameterInfo",
                "ParameterKind",
                "RetryConfig",
                "RunAnalyzer",
                "RunArgumentUsageType",
                "RunProfile",
                "analyze_method",
                "asyncify",
                "binary_handler_factory",
                "check_optional_packages",
                "concatenate",
                "cosine",
                "deprecated",
                "format_chunk_for_logging",
                "format_chunk_message",
                "get_default_portal",
                "get_value_repr",
                "load_gsheets",
                "merge_overlapping_strings",
                "pick_first",
                "pick_last",
                "retry",
                "syncify",
                "is_valid_url",
                "validate_enum",
                "validate_string_enum"});
}
