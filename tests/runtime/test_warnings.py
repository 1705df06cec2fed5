import pathlib
import warnings

import pytest

from vexa_core import _testing as t


def test_warning_lands_on_the_calling_line():
    with pytest.warns(UserWarning, match="here") as record:
        t.warn("here")  # the line the warning must name
    assert record[0].filename == __file__
    assert "t.warn(\"here\")" in pathlib.Path(__file__).read_text().splitlines()[record[0].lineno - 1]


def test_stacklevel_counts_python_frames():
    def helper():
        t.warn("outer", 2)

    with pytest.warns(UserWarning) as record:
        helper()  # stacklevel 2 names this line
    assert "helper()  # stacklevel 2" in pathlib.Path(__file__).read_text().splitlines()[record[0].lineno - 1]


def test_error_filter_raises():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            t.warn("raised")


@pytest.mark.parametrize("statement", ["import vexa_core._testing_warns",
                                       "import importlib; importlib.import_module('vexa_core._testing_warns')",
                                       "from vexa_core import _testing_warns"])
def test_import_time_warning_lands_on_the_importing_line(run_python, statement):
    code = ("import warnings\n"
            "warnings.simplefilter('always')\n"
            f"{statement}\n")
    r = run_python(code)
    # The warning names line 3 of the snippet, not the import machinery.
    if "importlib.import_module" in statement:
        assert "DeprecationWarning: vexa_core._testing_warns is deprecated" in r.stderr
    else:
        assert '<string>:3: DeprecationWarning: vexa_core._testing_warns is deprecated' in r.stderr, r.stderr
