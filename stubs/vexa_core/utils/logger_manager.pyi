from vexa_core.logging import DEFAULT_DATE_FORMAT as DEFAULT_DATE_FORMAT
from vexa_core.logging import JSON_ERROR_FIELDS_MAP as JSON_ERROR_FIELDS_MAP
from vexa_core.logging import LOG_FORMAT_KEY as LOG_FORMAT_KEY
from vexa_core.logging import LOG_FORMAT_MAP as LOG_FORMAT_MAP
from vexa_core.logging import RICH_CLOSE_TAG as RICH_CLOSE_TAG
from vexa_core.logging import TEXT_COLOR_MAP as TEXT_COLOR_MAP
from vexa_core.logging import LoggerManager as LoggerManager
from vexa_core.logging import SimpleRichHandler as SimpleRichHandler
from vexa_core.logging import TextRichHandler as TextRichHandler

__all__ = [
    "DEFAULT_DATE_FORMAT",
    "JSON_ERROR_FIELDS_MAP",
    "LOG_FORMAT_MAP",
    "LOG_FORMAT_KEY",
    "LoggerManager",
    "RICH_CLOSE_TAG",
    "SimpleRichHandler",
    "TEXT_COLOR_MAP",
    "TextRichHandler",
]
