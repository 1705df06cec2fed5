import asyncio
import json
import logging
import pathlib
import sys

import pytest

import vexa_core._testing as probes

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src"


def source_line(record):
    return (SOURCE / record.pathname).read_text().splitlines()[record.lineno - 1]


@pytest.fixture
def logger():
    logger = logging.getLogger("test.native_log")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    logger.records = records
    yield logger
    logger.removeHandler(handler)


class TestNativeRecords:
    def test_location_names_the_cpp_statement(self, logger):
        probes.log(logger, logging.WARNING, "careful")
        (record,) = logger.records
        assert record.pathname == "testing/_testing.cpp"
        assert (record.filename, record.module, record.funcName) == ("_testing.cpp", "_testing", "log_probe")
        assert "log(" in source_line(record)
        assert (record.name, record.levelno, record.getMessage(), record.args) == (
            "test.native_log", logging.WARNING, "careful", ())

    def test_same_location_inside_a_task(self, logger):
        async def main():
            await asyncio.create_task(asyncio.sleep(0))
            probes.log(logger, logging.INFO, "in a task")

        asyncio.run(main())
        assert logger.records[0].filename == "_testing.cpp"

    def test_level_check_and_filters(self, logger):
        logger.setLevel(logging.INFO)
        probes.log(logger, logging.DEBUG, "hidden")
        logger.filters.append(lambda record: record.getMessage() != "dropped")
        probes.log(logger, logging.INFO, "dropped")
        probes.log(logger, logging.INFO, "kept")
        assert [r.getMessage() for r in logger.records] == ["kept"]

    def test_record_factory_of_the_logger(self, logger, monkeypatch):
        made = []
        real = logger.makeRecord

        def make_record(*args, **kwargs):
            made.append(args[1:4])
            return real(*args, **kwargs)

        monkeypatch.setattr(logger, "makeRecord", make_record)
        probes.log(logger, 25, "custom level")
        assert made[0][0] == 25 and made[0][1] == "testing/_testing.cpp"

    def test_adapter_in_the_loggers_place(self, logger):
        adapter = logging.LoggerAdapter(logger, {"request": "r-1"})
        probes.log(adapter, logging.WARNING, "through an adapter")
        (record,) = logger.records
        assert record.getMessage() == "through an adapter" and record.request == "r-1"

    @pytest.mark.parametrize("form", ["exception", "tuple", "true"])
    def test_exc_info(self, logger, form):
        try:
            raise ValueError("bad")
        except ValueError as e:
            exc_info = {"exception": e, "tuple": sys.exc_info(), "true": True}[form]
            probes.log(logger, logging.ERROR, "failed", exc_info)
        (record,) = logger.records
        assert record.exc_info[0] is ValueError and str(record.exc_info[1]) == "bad"
        assert record.exc_info[2] is not None

    @pytest.mark.parametrize("exc_info", [None, False, True])
    def test_no_exception_being_handled(self, logger, exc_info):
        probes.log(logger, logging.ERROR, "plain", exc_info)
        logger.error("plain", exc_info=exc_info)
        native, python = logger.records
        assert native.exc_info == python.exc_info
        assert logging.Formatter().format(native) == logging.Formatter().format(python)


RETRY_IN_TASK = r"""
    import asyncio, logging
    from vexa_core.logging import LoggerManager
    from vexa_core.retry import RetryConfig, retry
    from vexa_core.utils.validation import validate_string_enum
    from vexa_core.constants import EventType
    manager = LoggerManager()
    {setup}
    calls = []

    async def flaky():
        calls.append(1)
        if len(calls) == 1:
            raise ConnectionError("down")
        return "ok"

    async def main():
        return await asyncio.create_task(retry(flaky, retry_config=RetryConfig(max_retries=2, base_delay=0.01)))

    assert asyncio.run(main()) == "ok"
    validate_string_enum(EventType, "code")
"""


class TestLibraryRecords:
    def test_text_mode_shows_the_cpp_file_and_line(self, run_script):
        result = run_script(RETRY_IN_TASK.format(setup=""), env={"COLUMNS": "250"})
        retry_row, validation_row = result.stdout.strip().splitlines()
        assert "failed on attempt 1/3" in retry_row and "retry.cpp:" in retry_row
        assert "events.py" not in result.stdout and "script_" not in result.stdout
        line = int(retry_row.rsplit("retry.cpp:", 1)[1].split()[0])
        assert "log_warning(" in (SOURCE / "vexa_core" / "retry.cpp").read_text().splitlines()[line - 1]
        assert "validation.cpp:" in validation_row

    def test_json_location_fields(self, run_script):
        setup = "manager.set_log_format('{name} {message} {pathname} {filename} {module} {lineno} {funcName}')"
        result = run_script(RETRY_IN_TASK.format(setup=setup), env={"LOG_FORMAT": "json"})
        retried, deprecated = [json.loads(line) for line in result.stderr.splitlines()]
        assert retried["name"] == "vexa_core.retry"
        assert (retried["pathname"], retried["filename"], retried["module"]) == (
            "vexa_core/retry.cpp", "retry.cpp", "retry")
        assert "log_warning(" in source_line(logging.makeLogRecord(retried))
        assert retried["funcName"] != "<module>" and retried["funcName"].isidentifier()
        assert (deprecated["pathname"], deprecated["funcName"]) == (
            "vexa_core/utils/validation.cpp", "validate_string_enum")

    def test_application_filter_sees_and_drops_them(self, run_script):
        setup = ("seen = []\n"
                 "    manager.add_filter(lambda r: seen.append((r.filename, r.levelname)) or r.filename != 'retry.cpp')")
        result = run_script(RETRY_IN_TASK.format(setup=setup) + "    print(seen)\n", env={"LOG_FORMAT": "json"})
        assert "[('retry.cpp', 'WARNING'), ('validation.cpp', 'WARNING')]" in result.stdout
        assert [json.loads(line)["name"] for line in result.stderr.splitlines()] == ["vexa_core.utils.validation"]
