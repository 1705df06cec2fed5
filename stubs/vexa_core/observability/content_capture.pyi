from collections.abc import Callable
from contextlib import AbstractContextManager, ContextDecorator
from contextvars import ContextVar
from enum import StrEnum
from types import TracebackType
from typing import Any, Final, Protocol, TypeVar

from pydantic import BaseModel

DEFAULT_MAX_ATTRIBUTE_BYTES: Final = 65536

class CaptureDomain(StrEnum):
    COMPONENT_IO = "component_io_capture"
    LM_TRACE_CONTENT = "lm_trace_content"

# Validated strictly, closed to unknown keys, and frozen. Not declared `frozen=True` here: checkers
# would then demand it of every subclass a domain defines.
class ContentCaptureConfig(BaseModel):
    max_attribute_bytes: int = 65536

T = TypeVar("T", bound=ContentCaptureConfig)
_T_contra = TypeVar("_T_contra", bound=ContentCaptureConfig, contravariant=True)

# The scopes are single-use: entering one twice raises RuntimeError. As decorators they open a new
# scope for every call. Neither suppresses an exception.
class _ScopedOverride(AbstractContextManager[None, None], ContextDecorator):
    def __init__(
        self,
        normalize: Callable[[Any], ContentCaptureConfig],
        scope: ContextVar[ContentCaptureConfig | None],
        config: ContentCaptureConfig | dict[str, Any] | None,
    ) -> None: ...
    def __enter__(self) -> None: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

class _CaptureContentScope(AbstractContextManager[None, None], ContextDecorator):
    def __init__(self, domain_configs: dict[str, ContentCaptureConfig | dict[str, Any] | None]) -> None: ...
    def __enter__(self) -> None: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

# The shapes of the functions that build_content_capture_accessors makes for one domain.
class _Configure(Protocol[_T_contra]):
    def __call__(self, config: _T_contra | dict[str, Any] | None = None) -> None: ...

class _Override(Protocol[_T_contra]):
    def __call__(self, config: _T_contra | dict[str, Any] | None = None) -> _ScopedOverride: ...

class _Get(Protocol[T]):
    def __call__(self) -> T: ...
    # The domain's scoped override (for the component I/O domain, override_component_io_capture).
    @property
    def override(self) -> _Override[T]: ...

def build_content_capture_accessors(default: T, *, name: str) -> tuple[_Configure[T], _Get[T]]: ...
def get_registered_capture_domains() -> list[str]: ...
def capture_content(**domain_configs: ContentCaptureConfig | dict[str, Any] | None) -> _CaptureContentScope: ...
