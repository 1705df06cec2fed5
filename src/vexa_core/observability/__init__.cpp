// vexa_core.observability: the public surface of capture domains and tracing
#include "runtime/runtime.h"

using namespace vx;

void exec_observability(nb::module_ &m) {
    m.doc() = "Content-capture config primitives for VEXA Core.";
    struct Import {
        const char *module;
        std::initializer_list<const char *> names;
    };
    // The component input/output module comes first: importing it registers its domain.
    const Import imports[] = {
        {"vexa_core.observability.component_io_capture",
         {"ComponentIOCaptureConfig", "configure_component_io_capture", "get_component_io_capture_config",
          "override_component_io_capture"}},
        {"vexa_core.observability.content_capture",
         {"DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ContentCaptureConfig", "build_content_capture_accessors",
          "capture_content", "get_registered_capture_domains"}},
        {"vexa_core.observability.tracing", {"SpanAttribute", "get_tracer"}},
    };
    for (const Import &i : imports) {
        nb::module_ module = import(i.module);
        for (const char *name : i.names) m.attr(name) = module.attr(name);
    }
    nb::list all;
    for (const char *name : {"DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ComponentIOCaptureConfig",
                             "ContentCaptureConfig", "SpanAttribute", "build_content_capture_accessors",
                             "capture_content", "configure_component_io_capture", "get_component_io_capture_config",
                             "get_registered_capture_domains", "get_tracer", "override_component_io_capture"})
        all.append(name);
    m.attr("__all__") = all;
}
