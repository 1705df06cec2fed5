from collections.abc import Callable
from contextlib import AbstractContextManager
from logging import Filter, Handler, Logger, LogRecord, StreamHandler
from typing import Any, Final, TextIO

from pythonjsonlogger.json import JsonFormatter
from rich.console import ConsoleRenderable
from rich.logging import RichHandler
from rich.traceback import Traceback
from typing_extensions import Self


DEFAULT_DATE_FORMAT: Final = "%Y-%m-%dT%H:%M:%S%z"
TEXT_COLOR_MAP: Final[dict[int, str]]
LOG_FORMAT_KEY: Final = "LOG_FORMAT"
RICH_CLOSE_TAG: Final = "[/"
JSON_ERROR_FIELDS_MAP: Final[dict[str, str]]
JSON_PROTECTED_FIELDS: Final[frozenset[str]]
LOG_FORMAT_MAP: Final[dict[str, str]]  # keyed by the LogMode members

class TextRichHandler(RichHandler):
    def emit(self, record: LogRecord) -> None: ...
    def render_message(self, record: LogRecord, message: str) -> ConsoleRenderable: ...
    def render(
        self, *, record: LogRecord, traceback: Traceback | None, message_renderable: ConsoleRenderable
    ) -> ConsoleRenderable: ...

class SimpleRichHandler(StreamHandler[TextIO]):
    def __init__(self, stream: TextIO | None = None) -> None: ...
    def emit(self, record: LogRecord) -> None: ...

class AppJSONFormatter(JsonFormatter):
    def __init__(
        self,
        *args: Any,
        json_fields: dict[str, Callable[[], Any]],
        json_fields_lock: AbstractContextManager[bool],
        **kwargs: Any,
    ) -> None: ...
    def add_fields(self, log_data: dict[str, Any], record: LogRecord, message_dict: dict[str, Any]) -> None: ...
    # python-json-logger names this parameter `log_data`; the override keeps the name `log_record`.
    def process_log_record(self, log_record: dict[str, Any]) -> dict[str, Any]: ...  # pyright: ignore[reportIncompatibleMethodOverride]

class LoggerManager:
    def __new__(cls) -> Self: ...
    def get_logger(self, name: str | None = None) -> Logger: ...
    def set_level(self, level: int) -> None: ...
    # None keeps the current one.
    def set_log_format(self, log_format: str | None) -> None: ...
    def set_date_format(self, date_format: str | None) -> None: ...
    def register_global_json_field(self, name: str, value_factory: Callable[[], object]) -> None: ...
    def add_handler(self, handler: Handler) -> None: ...
    def add_filter(self, log_filter: Filter | Callable[[LogRecord], bool | LogRecord]) -> None: ...
