// vexa_core.observability: the public surface of capture domains and tracing
#include "runtime/runtime.h"

using namespace vx;

// Fills the vexa_core.observability package with names re-exported from its component_io_capture,
// content_capture and tracing submodules, then declares those same names as its public surface.
void exec_observability(nb::module_ &m) {
    m.doc() = "Content-capture config primitives for VEXA Core.";
    // The component input/output module comes first: importing it registers its domain.
    from_import(m, "vexa_core.observability.component_io_capture",
                {"ComponentIOCaptureConfig", "configure_component_io_capture", "get_component_io_capture_config",
                 "override_component_io_capture"});
    from_import(m, "vexa_core.observability.content_capture",
                {"DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ContentCaptureConfig",
                 "build_content_capture_accessors", "capture_content", "get_registered_capture_domains"});
    from_import(m, "vexa_core.observability.tracing", {"SpanAttribute", "get_tracer"});
    // `__all__` lists exactly the twelve names imported above, so a star import of the package
    // yields all of them and nothing else.
    set_all(m, {"DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ComponentIOCaptureConfig", "ContentCaptureConfig",
                "SpanAttribute", "build_content_capture_accessors", "capture_content", "configure_component_io_capture",
                "get_component_io_capture_config", "get_registered_capture_domains", "get_tracer",
                "override_component_io_capture"});
}
