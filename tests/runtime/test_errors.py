import sys

import pytest

from conftest import outcome
from vexa_core import _testing as t


# Run in a fresh interpreter, where a read of freed memory kills the process rather than the test run. Setting
# the error asks the metaclass whether the exception is of its own class; the answer moves the exception to
# another class, and its truth test, run once the check has let go of the class, collects that class and
# fills the freed memory. `raise` holds the class it raises, so the class is called with the exception.
CLASS_FREED_WHILE_RAISED = """
import gc

from vexa_core import _testing as t


class Collects:
    def __bool__(self):
        gc.collect()
        state["filler"] = [type("Filler" + "_" * 20, (Exception,), {}) for _ in range(100)]
        return False


class Meta(type):
    def __subclasscheck__(cls, sub):
        if cls.__name__ != "Doomed":
            return type.__subclasscheck__(cls, sub)
        state.pop("exc").__class__ = Plain
        return Collects()


class Plain(Exception):
    pass


def raised(raise_it):
    state["exc"] = Meta("Doomed", (Exception,), {})("x")
    try:
        raise_it(state["exc"])
    except Exception as exc:
        return type(exc).__name__, repr(exc.args)


def python_raise(exc):
    raise exc


state = {}
for raise_it in [python_raise, lambda exc: t.raise_during(exc, KeyError("k"))] * 2:
    print(raised(raise_it))
    gc.collect()
"""


class TestRaiseHoldsTheClass:
    def test_class_moved_away_while_the_error_is_set(self, run_python):
        """raise_object raises as `raise` does, though the metaclass's check frees the class it had."""
        done = run_python(CLASS_FREED_WHILE_RAISED)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert len(lines) == 4 and len(set(lines)) == 1, lines


class TestChaining:
    @pytest.mark.parametrize("cause", [KeyError("k"), None])
    def test_raise_from(self, cause):
        exc = ValueError("v")
        with pytest.raises(ValueError) as info:
            t.raise_from(exc, cause)
        assert info.value is exc and exc.__cause__ is cause and exc.__suppress_context__ is True

    def test_raise_from_inside_handler(self):
        exc, cause = ValueError("v"), KeyError("k")
        with pytest.raises(ValueError) as info:
            t.raise_from_handled(exc, cause)
        assert info.value is exc
        assert exc.__cause__ is cause and exc.__context__ is cause and exc.__suppress_context__ is True
        assert sys.exception() is None

    def test_context_without_cycle(self):
        first = KeyError("first")
        second = ValueError("second")
        second.__context__ = first
        with pytest.raises(KeyError) as info:
            t.raise_during(first, second)
        assert info.value.__context__ is second and second.__context__ is None

    def test_context_chain_with_a_cycle_of_its_own(self, run_python):
        r = run_python(
            "from vexa_core import _testing as t\n"
            "a, b = KeyError('a'), KeyError('b')\n"
            "a.__context__, b.__context__ = b, a\n"
            "exc = ValueError('v')\n"
            "try:\n"
            "    t.raise_during(exc, a)\n"
            "except ValueError as e:\n"
            "    print(e.__context__ is a, a.__context__ is b)\n", timeout=20)
        assert r.stdout.split() == ["True", "True"], r.stderr

    def test_handled_exception_scope(self):
        try:
            raise RuntimeError("boom")
        except RuntimeError as exc:
            caught = exc
        text = t.format_handled(caught)
        assert "RuntimeError: boom" in text and sys.exception() is None


class TestCppExceptionsAtTheBoundary:
    @pytest.mark.parametrize("kind, error, text", [
        ("cast", TypeError, "an object of an unexpected type was given"),
        ("bad_cast", TypeError, "an object of an unexpected type was given"),
        ("length", MemoryError, None),
        ("out_of_range", IndexError, None),
        ("invalid_argument", ValueError, "bad argument"),
        ("overflow", OverflowError, "too big"),
        ("system", FileNotFoundError, None),
        ("runtime", RuntimeError, "C++ failure"),
        ("other", RuntimeError, "unknown C++ exception"),
    ])
    def test_never_a_system_error(self, kind, error, text):
        with pytest.raises(error) as info:
            t.throw_cpp(kind)
        assert not isinstance(info.value, SystemError)
        if text is not None:
            assert str(info.value) == text


class Items(tuple):
    pass


class LyingList(list):
    """A list whose own length and iteration say other than what it holds."""

    def __len__(self):
        return 10

    def __iter__(self):
        return iter(())


class TestSequenceItem:
    @pytest.mark.parametrize("sequence, index, expected", [
        (("a", "b"), 1, ("returned", "b")),
        (["a", "b"], 0, ("returned", "a")),
        (Items(("a", "b")), 1, ("returned", "b")),
        (LyingList(["a"]), 0, ("returned", "a")),
        # anything but a tuple or a list is refused, whatever it holds
        ("text", 0, ("raised", TypeError, "expected a tuple or a list, not str")),
        ({0: "a"}, 0, ("raised", TypeError, "expected a tuple or a list, not dict")),
        (range(3), 0, ("raised", TypeError, "expected a tuple or a list, not range")),
        # an index beyond what it holds, whatever its own length says
        ((), 0, ("raised", IndexError, "tuple index out of range")),
        (["a"], 1, ("raised", IndexError, "list index out of range")),
        (["a"], -1, ("raised", IndexError, "list index out of range")),
        (LyingList(["a"]), 5, ("raised", IndexError, "list index out of range")),
    ])
    def test_items_of_tuples_and_lists_only(self, sequence, index, expected):
        assert outcome(lambda: t.sequence_item(sequence, index)) == expected
