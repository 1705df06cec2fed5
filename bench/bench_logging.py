"""The log modes' cost per record: AppJSONFormatter with two global fields against the plain JsonFormatter, the
text mode's handler against a plain RichHandler and the simple mode's against a plain StreamHandler, each
writing to an in-memory stream."""

import io
import logging
import threading

from harness import compare
from pythonjsonlogger.json import JsonFormatter
from rich.console import Console
from rich.highlighter import NullHighlighter
from rich.logging import RichHandler

from vexa_core.logging import LOG_FORMAT_MAP, AppJSONFormatter, SimpleRichHandler, TextRichHandler

FORMAT = "{asctime} {name} {levelname} {message}"
DATE_FORMAT = "%Y-%m-%dT%H:%M:%S%z"


def renames():
    return {"asctime": "timestamp", "levelname": "level"}


def record():
    return logging.LogRecord("bench.json", logging.INFO, __file__, 1, "request %s served in %d ms", ("/items", 12),
                             None)


def text_handler(cls):
    # Emptied after each record, so that every record costs the same write.
    stream = io.StringIO()
    handler = cls(console=Console(file=stream, width=120), markup=True, omit_repeated_times=False,
                  highlighter=NullHighlighter())
    handler.setFormatter(logging.Formatter(LOG_FORMAT_MAP["text"], DATE_FORMAT))
    return handler, stream


def stream_handler(cls, mode):
    stream = io.StringIO()
    handler = cls(stream)
    handler.setFormatter(logging.Formatter(LOG_FORMAT_MAP[mode], DATE_FORMAT))
    return handler, stream


def emitting(handler, stream):
    def emit():
        handler.handle(record())
        stream.seek(0)
        stream.truncate()
    return emit


def run():
    fields = {"service": lambda: "api", "region": lambda: "eu-west-1"}
    app = AppJSONFormatter(fmt=FORMAT, datefmt=DATE_FORMAT, style="{", rename_fields=renames(), json_fields=fields,
                           json_fields_lock=threading.Lock())
    plain = JsonFormatter(fmt=FORMAT, datefmt=DATE_FORMAT, style="{", rename_fields=renames())
    json_record = record()
    return [
        compare("AppJSONFormatter.format, two global fields, vs JsonFormatter.format",
                lambda: app.format(json_record), lambda: plain.format(json_record), number=20000, target=1.2),
        compare("text mode: TextRichHandler vs RichHandler, one record",
                emitting(*text_handler(TextRichHandler)), emitting(*text_handler(RichHandler)), number=2000,
                target=1.3),
        compare("simple mode: SimpleRichHandler vs StreamHandler, one record",
                emitting(*stream_handler(SimpleRichHandler, "simple")),
                emitting(*stream_handler(logging.StreamHandler, "simple")), number=5000),
    ]
