import json


class TestAliasModule:
    def test_one_warning_blamed_on_the_importing_package(self, run_script):
        result = run_script(
            """
            import json, warnings
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("always")
                import vexa_core.utils.logger_manager
                import vexa_core.utils.logger_manager
                import importlib; importlib.import_module("vexa_core.utils.logger_manager")
            import vexa_core
            print(json.dumps([[w.category.__name__, str(w.message), w.filename, w.lineno] for w in record]
                             + [vexa_core.__file__]))
            """
        )
        # Loading the utils surface first also loads the other alias modules, which warn on their own.
        *records, so = json.loads(result.stdout)
        [warning] = [w for w in records if "logger_manager" in w[1]]
        # The utils surface imports the alias while it loads, so the warning names that package.
        assert warning == ["DeprecationWarning",
                           "vexa_core.utils.logger_manager is deprecated. Import from vexa_core.logging instead.",
                           so, 1]

    def test_applications_see_no_warning_under_default_filters(self, run_python):
        result = run_python("import vexa_core.utils.logger_manager, vexa_core.schema, vexa_core.utils")
        assert result.returncode == 0 and "DeprecationWarning" not in result.stderr, result.stderr

    def test_same_objects(self):
        import vexa_core.logging as canonical
        import vexa_core.utils.logger_manager as alias

        assert alias.__all__ == ["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_MAP", "LOG_FORMAT_KEY",
                                 "LoggerManager", "RICH_CLOSE_TAG", "SimpleRichHandler", "TEXT_COLOR_MAP",
                                 "TextRichHandler"]
        for name in alias.__all__:
            assert getattr(alias, name) is getattr(canonical, name)
        assert "deprecated" in alias.__doc__ and "vexa_core.logging" in alias.__doc__
