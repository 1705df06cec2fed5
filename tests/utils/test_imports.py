import importlib.util
import warnings

import deprecation
import pytest

from vexa_core.utils import imports
from vexa_core.utils.imports import check_optional_packages, deprecated

GENERIC = "Please update your environment with 'uv sync' or install the required extras with 'uv sync --extra <extras>'"


class TestCheckOptionalPackages:
    def test_nothing_missing(self, monkeypatch):
        looked_up = []
        monkeypatch.setattr(importlib.util, "find_spec", lambda name: looked_up.append(name) or object())
        assert check_optional_packages("json", error_message=object(), extras=object()) is None
        assert looked_up == ["json"]

    @pytest.mark.parametrize(
        "kwargs, text",
        [
            ({"extras": "x"},
             "The following packages are missing: 'nope_a', 'nope_b'.\nPlease install the required extras with "
             "'uv sync --extra x'"),
            ({"extras": ["x", "y"]},
             "The following packages are missing: 'nope_a', 'nope_b'.\nPlease install the required extras with "
             "'uv sync --extra x --extra y'"),
            ({}, "The following packages are missing: 'nope_a', 'nope_b'.\n" + GENERIC),
            ({"extras": []}, "The following packages are missing: 'nope_a', 'nope_b'.\n" + GENERIC),
            ({"extras": ""}, "The following packages are missing: 'nope_a', 'nope_b'.\n" + GENERIC),
            ({"install_instructions": "", "extras": "x"}, "The following packages are missing: 'nope_a', 'nope_b'.\n"),
            ({"install_instructions": "Run setup."},
             "The following packages are missing: 'nope_a', 'nope_b'.\nRun setup."),
            ({"error_message": ""}, "The following packages are missing: 'nope_a', 'nope_b'.\n" + GENERIC),
            ({"error_message": "Feature X needs more"}, "Feature X needs more.\n" + GENERIC),
        ],
    )
    def test_missing(self, kwargs, text):
        with pytest.raises(ImportError) as info:
            check_optional_packages(["json", "nope_a", "nope_b"], **kwargs)
        assert info.value.args == (text,)

    def test_single_name_and_duplicates(self):
        with pytest.raises(ImportError, match=r"missing: 'nope_single'\."):
            check_optional_packages("nope_single")
        with pytest.raises(ImportError, match=r"missing: 'nope', 'nope'\."):
            check_optional_packages(["nope", "nope"])

    def test_finder_errors_pass(self):
        with pytest.raises(ModuleNotFoundError):
            check_optional_packages("no_such_parent.child")
        with pytest.raises(TypeError):
            check_optional_packages(5)


def deprecation_warnings(record):
    return [w for w in record if issubclass(w.category, DeprecationWarning)]


class TestDeprecatedFunctions:
    def test_wraps_and_warns(self):
        def double(x):
            """Doubles."""
            return 2 * x

        wrapped = deprecated(deprecated_in="0.2", removed_in="0.5", details="Use triple.")(double)
        assert wrapped is not double and wrapped.__wrapped__ is double and wrapped.__name__ == "double"
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            assert wrapped(3) == 6
        [warning] = deprecation_warnings(record)
        assert isinstance(warning.message, deprecation.DeprecatedWarning)
        assert str(warning.message) == "double is deprecated as of 0.2 and will be removed in 0.5. Use triple."
        assert warning.filename == __file__

    def test_not_yet_deprecated(self):
        wrapped = deprecated("0.2", "0.5", current_version="0.1")(lambda: 1)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            assert wrapped() == 1
        assert deprecation_warnings(record) == []

    def test_factory_errors_surface_at_once(self):
        with pytest.raises(TypeError):
            deprecated(None, "0.5")


class TestDeprecatedClasses:
    def instances(self, factory, count=1):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            made = [factory() for _ in range(count)]
        return made, [str(w.message) for w in deprecation_warnings(record)], record

    def test_plain_class_keeps_constructor_arguments(self):
        @deprecated(deprecated_in="1.0", removed_in="2.0", details="Use New.")
        class Old:
            """Old thing."""

            def __init__(self, a, b=2):
                self.a, self.b = a, b

        (made,), messages, record = self.instances(lambda: Old(1, b=3))
        assert (made.a, made.b) == (1, 3) and isinstance(made, Old)
        assert messages == ["Old is deprecated as of 1.0 and will be removed in 2.0. Use New."]
        assert deprecation_warnings(record)[0].filename == __file__
        assert Old.__dict__["__vexa_deprecated_wrapped__"] is True
        assert Old.__doc__ == "Old thing." and Old.__name__ == "Old"

    def test_one_warning_per_instance_and_twice_decorated(self):
        decorate = deprecated("1.0", "2.0")

        class Old:
            pass

        assert decorate(Old) is Old
        new = Old.__dict__["__new__"]
        assert decorate(Old) is Old and Old.__dict__["__new__"] is new
        _, messages, _ = self.instances(Old, count=3)
        assert len(messages) == 3

    def test_own_new_gets_every_argument(self):
        calls = []

        @deprecated("1.0", "2.0")
        class WithNew:
            def __new__(cls, *args, **kwargs):
                calls.append((args, kwargs))
                return super().__new__(cls)

            def __init__(self, *args, **kwargs):
                pass

        self.instances(lambda: WithNew(1, 2, k=3))
        assert calls == [((1, 2), {"k": 3})]

    def test_subclasses(self):
        @deprecated("1.0", "2.0")
        class Parent:
            def __init__(self, value=0):
                self.value = value

        class Plain(Parent):
            pass

        @deprecated("1.1", "2.0")
        class Child(Parent):
            pass

        assert "__vexa_deprecated_wrapped__" not in Plain.__dict__
        (plain,), plain_messages, _ = self.instances(lambda: Plain(5))
        assert plain.value == 5 and plain_messages == ["Parent is deprecated as of 1.0 and will be removed in 2.0."]
        _, child_messages, _ = self.instances(Child)
        assert child_messages == ["Child is deprecated as of 1.1 and will be removed in 2.0.",
                                  "Parent is deprecated as of 1.0 and will be removed in 2.0."]

    def test_warning_as_error_prevents_instance(self):
        created = []

        @deprecated("1.0", "2.0")
        class Old:
            def __init__(self):
                created.append(self)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                Old()
        assert created == []

    def test_module_surface(self):
        assert imports._DEPRECATED_MARKER_ATTR == "__vexa_deprecated_wrapped__"
        assert imports._deprecated is deprecation.deprecated
        assert not hasattr(imports, "__all__")


def test_deprecated_declares_its_two_typing_forms():
    import inspect
    import typing

    from vexa_core.utils.imports import deprecated

    for_classes, for_callables = typing.get_overloads(deprecated)
    assert list(inspect.signature(for_classes).parameters) == list(inspect.signature(deprecated).parameters)
    from vexa_core.utils.imports import _C
    assert inspect.signature(for_classes).return_annotation == typing.Callable[[type[_C]], type[_C]]
    assert inspect.signature(for_callables).return_annotation == inspect.signature(deprecated).return_annotation
