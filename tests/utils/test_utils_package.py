import json

ALL = ["LoggerManager", "RetryConfig", "asyncify", "check_optional_packages", "deprecated", "get_default_portal",
       "get_value_repr", "retry", "syncify", "is_valid_url", "validate_enum", "validate_string_enum"]

ALIAS_WARNINGS = [
    "vexa_core.utils.concurrency is deprecated. Import from vexa_core.concurrency instead.",
    "vexa_core.utils.logger_manager is deprecated. Import from vexa_core.logging instead.",
    "vexa_core.utils.retry is deprecated. Import from vexa_core.retry instead.",
]


class TestSurface:
    def test_names_are_the_modules_objects(self):
        import vexa_core.logging
        import vexa_core.utils as utils
        from vexa_core.utils import imports, repr, validation

        assert utils.__all__ == ALL
        assert utils.__doc__ == "Utility modules for use in the VEXA Core package."
        assert utils.LoggerManager is vexa_core.logging.LoggerManager
        assert utils.get_value_repr is repr.get_value_repr
        assert utils.deprecated is imports.deprecated and utils.check_optional_packages is imports.check_optional_packages
        assert utils.validate_enum is validation.validate_enum and utils.is_valid_url is validation.is_valid_url
        import vexa_core.concurrency as concurrency
        import vexa_core.retry as retry

        assert utils.asyncify is concurrency.asyncify and utils.syncify is concurrency.syncify
        assert utils.get_default_portal is concurrency.get_default_portal
        assert utils.RetryConfig is retry.RetryConfig
        # The function, not the alias module of the same name.
        assert utils.retry is retry.retry

    def test_star_import(self, run_script):
        result = run_script(
            """
            import json, warnings
            warnings.simplefilter("ignore")
            before = set(globals())
            from vexa_core.utils import *
            print(json.dumps(sorted(n for n in set(globals()) - before if not n.startswith("_") and n != "before")))
            """
        )
        assert json.loads(result.stdout) == sorted(ALL)

    def test_any_submodule_loads_the_surface_first(self, run_script):
        result = run_script(
            """
            import json, sys, warnings
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("always")
                import vexa_core.utils.repr
            loaded = [name for name in ("vexa_core.utils", "vexa_core.utils.validation", "vexa_core.logging")
                      if name in sys.modules]
            print(json.dumps([loaded, [str(w.message) for w in record]]))
            """
        )
        loaded, messages = json.loads(result.stdout)
        assert loaded == ["vexa_core.utils", "vexa_core.utils.validation", "vexa_core.logging"]
        assert messages == ALIAS_WARNINGS
