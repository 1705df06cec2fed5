from vexa_core.observability.component_io_capture import ComponentIOCaptureConfig as ComponentIOCaptureConfig
from vexa_core.observability.component_io_capture import configure_component_io_capture as configure_component_io_capture
from vexa_core.observability.component_io_capture import get_component_io_capture_config as get_component_io_capture_config
from vexa_core.observability.component_io_capture import override_component_io_capture as override_component_io_capture
from vexa_core.observability.content_capture import DEFAULT_MAX_ATTRIBUTE_BYTES as DEFAULT_MAX_ATTRIBUTE_BYTES
from vexa_core.observability.content_capture import CaptureDomain as CaptureDomain
from vexa_core.observability.content_capture import ContentCaptureConfig as ContentCaptureConfig
from vexa_core.observability.content_capture import build_content_capture_accessors as build_content_capture_accessors
from vexa_core.observability.content_capture import capture_content as capture_content
from vexa_core.observability.content_capture import get_registered_capture_domains as get_registered_capture_domains
from vexa_core.observability.tracing import SpanAttribute as SpanAttribute
from vexa_core.observability.tracing import get_tracer as get_tracer

__all__ = [
    "DEFAULT_MAX_ATTRIBUTE_BYTES",
    "CaptureDomain",
    "ComponentIOCaptureConfig",
    "ContentCaptureConfig",
    "SpanAttribute",
    "build_content_capture_accessors",
    "capture_content",
    "configure_component_io_capture",
    "get_component_io_capture_config",
    "get_registered_capture_domains",
    "get_tracer",
    "override_component_io_capture",
]
