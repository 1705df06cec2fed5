from typing import Any

from vexa_core.observability.content_capture import ContentCaptureConfig, _ScopedOverride

class ComponentIOCaptureConfig(ContentCaptureConfig):
    capture_input: bool | list[str] = False
    capture_output: bool = False

# The accessors of the "component_io_capture" domain (made by build_content_capture_accessors).
def configure_component_io_capture(config: ComponentIOCaptureConfig | dict[str, Any] | None = None) -> None: ...
def get_component_io_capture_config() -> ComponentIOCaptureConfig: ...
def override_component_io_capture(config: ComponentIOCaptureConfig | dict[str, Any] | None = None) -> _ScopedOverride: ...
