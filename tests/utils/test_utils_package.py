import json

import pytest

ALL = ["ArgUsages", "BinaryHandlingStrategy", "ChunkMetadataMerger", "LoggerManager", "MethodSignature",
       "MergerMethod", "ParameterInfo", "ParameterKind", "RetryConfig", "RunAnalyzer", "RunArgumentUsageType",
       "RunProfile", "analyze_method", "asyncify", "binary_handler_factory", "check_optional_packages", "concatenate",
       "cosine", "deprecated", "format_chunk_for_logging", "format_chunk_message", "get_default_portal",
       "get_value_repr", "load_gsheets", "merge_overlapping_strings", "pick_first", "pick_last", "retry", "syncify",
       "is_valid_url", "validate_enum", "validate_string_enum"]

ALIAS_WARNINGS = [
    "Importing from vexa_core.utils.analyzer is deprecated. Use vexa_core.schema.utils.analyzer instead.",
    "vexa_core.utils.concurrency is deprecated. Import from vexa_core.concurrency instead.",
    "vexa_core.utils.logger_manager is deprecated. Import from vexa_core.logging instead.",
    "vexa_core.utils.retry is deprecated. Import from vexa_core.retry instead.",
]

SOURCES = {
    "vexa_core.schema.utils.analyzer": ["ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunAnalyzer",
                                        "RunArgumentUsageType", "RunProfile", "analyze_method"],
    "vexa_core.utils.binary_handler_factory": ["BinaryHandlingStrategy", "binary_handler_factory"],
    "vexa_core.utils.chunk_metadata_merger": ["ChunkMetadataMerger"],
    "vexa_core.concurrency": ["asyncify", "get_default_portal", "syncify"],
    "vexa_core.utils.event_formatter": ["format_chunk_for_logging", "format_chunk_message"],
    "vexa_core.utils.google_sheets": ["load_gsheets"],
    "vexa_core.utils.imports": ["check_optional_packages", "deprecated"],
    "vexa_core.logging": ["LoggerManager"],
    "vexa_core.utils.merger_method": ["MergerMethod"],
    "vexa_core.utils.mergers": ["concatenate", "merge_overlapping_strings", "pick_first", "pick_last"],
    "vexa_core.utils.repr": ["get_value_repr"],
    "vexa_core.retry": ["RetryConfig", "retry"],
    "vexa_core.utils.similarity": ["cosine"],
    "vexa_core.utils.validation": ["is_valid_url", "validate_enum", "validate_string_enum"],
}

# Imports `{first}` as the first import of a fresh interpreter, recording every warning, then the package again.
FIRST_IMPORT = """
import json, sys, warnings
with warnings.catch_warnings(record=True) as first:
    warnings.simplefilter("always")
    import {first}
with warnings.catch_warnings(record=True) as again:
    warnings.simplefilter("always")
    import vexa_core.utils
    import vexa_core.schema
print(json.dumps({{
    "first": [str(w.message) for w in first if issubclass(w.category, DeprecationWarning)],
    "again": [str(w.message) for w in again],
    "all": vexa_core.utils.__all__,
    "schema_chunk": vexa_core.schema.Chunk is sys.modules["vexa_core.schema.chunk"].Chunk,
}}))
"""


class TestSurface:
    def test_names_are_the_modules_objects(self):
        import importlib

        import vexa_core.utils as utils

        assert utils.__all__ == ALL
        assert sorted(name for names in SOURCES.values() for name in names) == sorted(ALL)
        assert utils.__doc__ == "Utility modules for use in the VEXA Core package."
        for module, names in SOURCES.items():
            source = importlib.import_module(module)
            for name in names:
                assert getattr(utils, name) is getattr(source, name), name

    def test_functions_replace_their_submodules(self):
        import sys
        import types

        import vexa_core.utils as utils

        assert not isinstance(utils.retry, types.ModuleType)
        assert not isinstance(utils.binary_handler_factory, types.ModuleType)
        assert isinstance(sys.modules["vexa_core.utils.retry"], types.ModuleType)
        assert sys.modules["vexa_core.utils.binary_handler_factory"].binary_handler_factory is utils.binary_handler_factory
        for name in ("analyzer", "concurrency", "logger_manager", "google_sheets", "similarity", "mergers", "event_formatter"):
            assert getattr(utils, name) is sys.modules[f"vexa_core.utils.{name}"]

    def test_star_import(self, run_script):
        result = run_script(
            """
            import json, warnings
            warnings.simplefilter("ignore")
            before = set(globals())
            from vexa_core.utils import *
            print(json.dumps(sorted(n for n in set(globals()) - before if n != "before")))
            """
        )
        assert json.loads(result.stdout) == sorted(ALL)

    @pytest.mark.parametrize("first", ["vexa_core.utils", "vexa_core.utils.similarity", "vexa_core.utils.repr",
                                       "vexa_core.schema", "vexa_core.schema.chunk", "vexa_core.event"])
    def test_first_import_from_either_side(self, run_python, first):
        result = run_python(FIRST_IMPORT.format(first=first))
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert report["first"] == ALIAS_WARNINGS
        assert report["again"] == []
        assert report["all"] == ALL and report["schema_chunk"]

    @pytest.mark.parametrize("statement", ["import vexa_core.utils",
                                           "from vexa_core.utils.google_sheets import load_gsheets"])
    def test_without_numpy_nothing_loads(self, run_python, statement):
        result = run_python(f"import sys, warnings\nwarnings.simplefilter('ignore')\nsys.modules['numpy'] = None\n"
                            f"{statement}\n")
        assert result.returncode == 1
        assert result.stderr.strip().splitlines()[-1] == (
            "ModuleNotFoundError: import of numpy halted; None in sys.modules")
