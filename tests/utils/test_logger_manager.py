import json


class TestAliasModule:
    def test_one_warning_on_the_importing_line(self, run_script):
        result = run_script(
            """
            import json, warnings
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("always")
                import vexa_core.utils.logger_manager
                import vexa_core.utils.logger_manager
                import importlib; importlib.import_module("vexa_core.utils.logger_manager")
            print(json.dumps([[w.category.__name__, str(w.message), w.filename, w.lineno] for w in record]))
            """
        )
        # Loading the utils surface first also loads the other alias modules, which warn on their own.
        [warning] = [w for w in json.loads(result.stdout) if "logger_manager" in w[1]]
        assert warning == ["DeprecationWarning",
                           "vexa_core.utils.logger_manager is deprecated. Import from vexa_core.logging instead.",
                           str(result.script), 5]

    def test_same_objects(self):
        import vexa_core.logging as canonical
        import vexa_core.utils.logger_manager as alias

        assert alias.__all__ == ["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_MAP", "LOG_FORMAT_KEY",
                                 "LoggerManager", "RICH_CLOSE_TAG", "SimpleRichHandler", "TEXT_COLOR_MAP",
                                 "TextRichHandler"]
        for name in alias.__all__:
            assert getattr(alias, name) is getattr(canonical, name)
        assert "deprecated" in alias.__doc__ and "vexa_core.logging" in alias.__doc__
