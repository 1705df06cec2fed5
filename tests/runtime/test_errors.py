import sys

import pytest

from vexa_core import _testing as t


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
