import json
import textwrap

import pytest

# Each case imports an alias module first in a fresh interpreter, recording every warning, then again.
SCRIPT = textwrap.dedent("""
    import json, sys, warnings
    with warnings.catch_warnings(record=True) as first:
        warnings.simplefilter("always")
        import {alias}
    with warnings.catch_warnings(record=True) as second:
        warnings.simplefilter("always")
        import {alias}
    alias = sys.modules["{alias}"]
    canonical = sys.modules["{canonical}"]
    print(json.dumps({{
        "first": [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in first],
        "second": [str(w.message) for w in second],
        "same": {{name: getattr(alias, name) is getattr(canonical, name) for name in alias.__all__}},
        "all": alias.__all__,
        "doc": alias.__doc__,
        "warnings_module": alias.warnings is warnings,
        "so": sys.modules["vexa_core"].__file__,
    }}))
""")

CASES = {
    "vexa_core.utils.concurrency": (
        "vexa_core.concurrency", ["asyncify", "get_default_portal", "syncify"],
        "from vexa_core.concurrency import asyncify, get_default_portal, syncify"),
    "vexa_core.utils.retry": (
        "vexa_core.retry", ["BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"],
        "from vexa_core.retry import RetryConfig, retry"),
}


@pytest.mark.parametrize("alias", sorted(CASES))
class TestAliasModule:
    def test_warns_once_and_reexports(self, alias, run_python):
        canonical, names, import_line = CASES[alias]
        result = run_python(SCRIPT.format(alias=alias, canonical=canonical))
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        message = f"{alias} is deprecated. Import from {canonical} instead."
        own = [w for w in report["first"] if w[1] == message]
        # The utils surface, loaded first as the parent, imports the alias: the warning names it, not the
        # application, as a warning raised inside a package's own import line would.
        assert own == [["DeprecationWarning", message, report["so"], 1]]
        assert message not in report["second"]
        assert report["all"] == names
        assert report["same"] == {name: True for name in names}
        assert report["warnings_module"]
        short = canonical.rsplit(".", 1)[1]
        assert report["doc"] == (
            f"DEPRECATED: Import from vexa_core.{short} instead.\n\n"
            "This module is deprecated and will be removed in a future release.\n"
            "Please update your imports to use the canonical location:\n\n"
            f"    {import_line}\n")
