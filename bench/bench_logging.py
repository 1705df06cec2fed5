"""The json log mode's formatting: AppJSONFormatter with two global fields against the plain JsonFormatter."""

import logging
import threading

from harness import compare
from pythonjsonlogger.json import JsonFormatter

from vexa_core.logging import AppJSONFormatter

FORMAT = "{asctime} {name} {levelname} {message}"
DATE_FORMAT = "%Y-%m-%dT%H:%M:%S%z"


def renames():
    return {"asctime": "timestamp", "levelname": "level"}


def run():
    fields = {"service": lambda: "api", "region": lambda: "eu-west-1"}
    app = AppJSONFormatter(fmt=FORMAT, datefmt=DATE_FORMAT, style="{", rename_fields=renames(), json_fields=fields,
                           json_fields_lock=threading.Lock())
    plain = JsonFormatter(fmt=FORMAT, datefmt=DATE_FORMAT, style="{", rename_fields=renames())
    record = logging.LogRecord("bench.json", logging.INFO, __file__, 1, "request %s served in %d ms", ("/items", 12),
                               None)
    return [
        compare("AppJSONFormatter.format, two global fields, vs JsonFormatter.format",
                lambda: app.format(record), lambda: plain.format(record), number=20000, target=1.2),
    ]
