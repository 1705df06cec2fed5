import logging

import pytest

import vexa_core.schema.utils as schema_utils
from vexa_core.schema import Component, main
from vexa_core.schema.utils.main_method_resolver import MainMethodResolver


class TestPackage:
    def test_surface(self):
        assert schema_utils.__all__ == ["MainMethodResolver"]
        assert schema_utils.MainMethodResolver is MainMethodResolver
        assert schema_utils.__doc__ == "Utility modules for use within the schema package."


class TestResolver:
    def test_fields(self):
        class Some(Component):
            pass

        resolver = MainMethodResolver(Some)
        assert resolver.cls is Some
        assert isinstance(resolver._logger, logging.Logger)
        assert resolver._logger.name.endswith("MainMethodResolver.Some")

    def test_resolve_repeats_warnings_without_memo(self, log_records):
        class Old(Component):
            async def _run(self, **kwargs):
                pass

        records = log_records(MainMethodResolver(Old)._logger.name)
        assert MainMethodResolver(Old).resolve() is Old.__dict__["_run"]
        assert MainMethodResolver(Old).resolve() is Old.__dict__["_run"]
        assert len(records) == 2

    def test_inherited_redundant_property_is_quiet(self, log_records):
        class Parent(Component):
            __main_method__ = "go"

            @main
            async def go(self):
                pass

        class Child(Parent):
            pass

        records = log_records(MainMethodResolver(Child)._logger.name)
        assert MainMethodResolver(Child).resolve() is Parent.__dict__["go"]
        assert records == []

    def test_falsy_property_target_falls_through(self):
        class Odd(Component):
            __main_method__ = "nothing"
            nothing = 0

        assert MainMethodResolver(Odd)._resolve_property() == 0
        assert MainMethodResolver(Odd).resolve() is Component._run

    def test_legacy_step_without_run(self):
        class NotAComponent:
            pass

        assert MainMethodResolver(NotAComponent).resolve() is None

    def test_validate_class_is_static_and_ignores_ancestors(self, conflicting_component):
        Joined = conflicting_component
        assert MainMethodResolver.validate_class(Joined) is None
        with pytest.raises(TypeError):
            MainMethodResolver(Joined).resolve()

    def test_conflict_check_directly(self):
        class A(Component):
            @main
            async def a(self):
                pass

        resolver = MainMethodResolver(A)
        assert resolver._validate_no_decorator_conflicts([(A, "a"), (Component, "_run")], A, A.a) is None
