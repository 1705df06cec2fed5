import asyncio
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


async def python_run_async_with(manager, body):
    async with manager as value:
        return await body(value)


class TestManagerMethodsBindAsInTheStatements:
    """__enter__ and __exit__ (and the asynchronous pair) are found in the class and bound through the
    descriptor protocol, as `with` and `async with` do: the statement itself gives the expected answer."""

    @pytest.mark.parametrize("asynchronous", [False, True], ids=["with", "async with"])
    @pytest.mark.parametrize("scenario", ["returns", "fails", "fails and is suppressed"])
    @pytest.mark.parametrize("kind", ["function", "staticmethod", "classmethod", "callable object", "mock",
                                      "on the instance", "on the metaclass", "enter only"])
    def test_as_the_statement(self, context_managers, kind, scenario, asynchronous):
        def outcome(run_with, run_async_with):
            trace = []
            manager = context_managers.make(kind, trace, asynchronous=asynchronous,
                                            suppress=scenario.endswith("suppressed"))

            def body(*value):
                if scenario != "returns":
                    raise ValueError("body")
                return ("body ran", *value)

            async def async_body(value):
                return body(value)

            try:
                if asynchronous:
                    result = ("returned", asyncio.run(run_async_with(manager, async_body)))
                else:
                    result = ("returned", run_with(manager, body))
            except Exception as exc:
                result = ("raised", repr(exc))
            return result, context_managers.calls(manager, trace)

        statement = outcome(python_run_with, python_run_async_with)
        assert outcome(t.run_with, t.run_async_with) == statement
        if kind in ("on the instance", "on the metaclass", "enter only"):
            assert statement[0][0] == "raised" and "protocol" in statement[0][1]
        else:
            assert statement[1], "the manager was not entered"


class TestManagerClassAssignedDuringTheLookup:
    @pytest.mark.parametrize("asynchronous", [False, True], ids=["with", "async with"])
    def test_the_error_names_the_class_the_manager_has_then(self, asynchronous):
        """A class-dict key's __eq__ may assign the manager's __class__ while __exit__ is looked up: the
        error names the class the manager has when the look-up fails, as the statements' does."""
        enter, exit = ("__aenter__", "__aexit__") if asynchronous else ("__enter__", "__exit__")

        def manager():
            class Plain:
                pass

            class Key(str):
                __hash__ = str.__hash__

                def __eq__(self, other):
                    made.__class__ = Plain
                    return False

            async def aenter(self):
                return self

            colliding = type("Colliding", (), {Key(exit): None})
            cls = type("Manager", (colliding,), {enter: aenter if asynchronous else (lambda self: self)})
            made = cls()
            return made

        async def async_statement(m):
            async with m:
                pass

        def statement(m):
            if asynchronous:
                asyncio.run(async_statement(m))
            else:
                with m:
                    pass

        def library(m):
            if asynchronous:
                asyncio.run(t.run_async_with(m, lambda value: asyncio.sleep(0, value)))
            else:
                t.run_with(m, lambda: None)

        messages = []
        for run in (statement, library):
            with pytest.raises(TypeError) as info:
                run(manager())
            messages.append(str(info.value))
        assert messages[0] == messages[1]
        assert messages[0].startswith("'Plain' object")
