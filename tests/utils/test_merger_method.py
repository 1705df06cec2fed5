import inspect
import warnings

import pytest

from vexa_core.utils import mergers
from vexa_core.utils.merger_method import MergerMethod


def calls(action):
    """Runs `action`, returning its result and the texts of the warnings it issued."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = action()
    assert all(issubclass(w.category, DeprecationWarning) for w in record)
    return result, [str(w.message) for w in record]


def notice(name):
    return (f"{name} is deprecated as of 0.5.0 and will be removed in 0.6.0. "
            f"Use vexa_core.utils.mergers.{name} instead.")


class TestMergerMethod:
    @pytest.mark.parametrize("build, values, expected", [
        (lambda: MergerMethod.concatenate(), [1, None, "a"], "1-None-a"),
        (lambda: MergerMethod.concatenate(), [], ""),
        (lambda: MergerMethod.concatenate("+"), ["x", "y"], "x+y"),
        (lambda: MergerMethod.concatenate(delimiter="+"), ["x", "y"], "x+y"),
        (lambda: MergerMethod.merge_overlapping_strings(), ["one two", "two three", "three four"],
         "one\ntwo\nthree four"),
        (lambda: MergerMethod.merge_overlapping_strings("-"), ["Title\nA", "Title\nB"], "Title-A-B"),
    ])
    def test_builders_warn_once_and_build_silent_mergers(self, build, values, expected):
        merger, messages = calls(build)
        assert len(messages) == 1
        result, messages = calls(lambda: merger(values))
        assert (result, messages) == (expected, [])

    @pytest.mark.parametrize("name, values, expected", [
        ("pick_first", [], None),
        ("pick_last", [], None),
        ("pick_first", [1, 2, 3], 1),
        ("pick_last", [1, 2, 3], 3),
    ])
    def test_pickers_warn_once_per_call(self, name, values, expected):
        result, messages = calls(lambda: getattr(MergerMethod, name)(values))
        assert (result, messages) == (expected, [notice(name)])

    def test_instance(self):
        instance, messages = calls(MergerMethod)
        assert messages == []
        assert calls(lambda: instance.pick_last([4, 5])) == (5, [notice("pick_last")])

    def test_overlap_defaults_are_fixed(self):
        merger, _ = calls(MergerMethod.merge_overlapping_strings)
        assert merger(["abcd", "cdxy"]) == mergers._build_merge_overlapping_strings()(["abcd", "cdxy"]) == "ab\ncdxy"

    def test_class_shape(self):
        assert MergerMethod.__doc__ == "Deprecated. Use functions from vexa_core.utils.mergers directly."
        assert MergerMethod.__bases__ == (object,)
        for name in ("concatenate", "pick_first", "pick_last", "merge_overlapping_strings"):
            assert isinstance(inspect.getattr_static(MergerMethod, name), staticmethod)
            method = getattr(MergerMethod, name)
            assert method.__doc__.startswith(f"Deprecated. Use vexa_core.utils.mergers.{name} instead.")
            assert method.__qualname__ == f"MergerMethod.{name}"
        assert str(inspect.signature(MergerMethod.merge_overlapping_strings)) == (
            "(delimiter: str = '\\n') -> Callable[[list[str]], str]")

    def test_warning_as_error_stops_the_call(self, monkeypatch):
        reached = []
        monkeypatch.setattr("vexa_core.utils.merger_method._pick_first", lambda values: reached.append(values))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                MergerMethod.pick_first([1])
        assert reached == []
        calls(lambda: MergerMethod.pick_first([1]))
        assert reached == [[1]]
