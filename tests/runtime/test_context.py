import sys

import pytest

from vexa_core import _testing as t


def python_run_with(manager, body):
    with manager:
        return body()


class Manager:
    def __init__(self, exit_does):
        self.exit_does = exit_does
        self.handled = "unset"

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.handled = sys.exception()
        return self.exit_does()


def chained_error():
    try:
        raise KeyError("inner")
    except KeyError:
        raise ValueError("outer")


class Untruthful:
    def __bool__(self):
        raise TypeError("no truth")


def context_chain(exc):
    chain = []
    while exc is not None:
        chain.append(repr(exc))
        exc = exc.__context__
    return chain


class TestWithStatement:
    @pytest.mark.parametrize("exit_does", [lambda: False, lambda: True, chained_error, lambda: Untruthful()],
                             ids=["passes", "suppresses", "raises chained", "untruthful result"])
    def test_exit_sees_and_chains_the_body_error_as_a_with_statement(self, exit_does):
        def body():
            raise RuntimeError("body")

        outcomes = []
        for run_with in (t.run_with, python_run_with):
            manager = Manager(exit_does)
            try:
                outcomes.append(("returned", run_with(manager, body)))
            except Exception as exc:
                outcomes.append(("raised", context_chain(exc)))
            outcomes[-1] += (repr(manager.handled),)
        assert outcomes[0] == outcomes[1]

    def test_exit_without_error(self):
        manager = Manager(lambda: False)
        assert t.run_with(manager, lambda: 5) == 5
        assert manager.handled is None

    def test_exit_sees_an_error_thrown_in_cpp(self):
        manager = Manager(lambda: False)
        with pytest.raises(RuntimeError, match="C\\+\\+ failure") as info:
            t.run_with_cpp_error(manager)
        assert manager.handled is info.value

    def test_exit_may_suppress_an_error_thrown_in_cpp(self):
        manager = Manager(lambda: True)
        assert t.run_with_cpp_error(manager) is None
        assert type(manager.handled) is RuntimeError
