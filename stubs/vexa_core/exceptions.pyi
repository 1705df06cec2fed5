from typing import Any, ClassVar, Required, TypedDict

class DebugInfo(TypedDict, total=False):
    class_name: Required[str]
    error_type: str
    original_message: str
    traceback: str

class BaseError(Exception):
    # Concrete subclasses must set both in their own class body (abstract ones pass `abstract=True`).
    code: ClassVar[str | None]
    default_message: ClassVar[str | None]
    message: str
    debug_info: DebugInfo
    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None: ...
    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None: ...
