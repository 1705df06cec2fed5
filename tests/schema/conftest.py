import pytest

from vexa_core.schema import Component, main


@pytest.fixture
def conflicting_component():
    """A fresh component class inheriting two different @main methods, and its two parents."""

    class A(Component):
        @main
        async def a(self, x=None):
            return "a"

    class B(Component):
        @main
        async def b(self, x=None):
            return "b"

    class Joined(A, B):
        pass

    return Joined
