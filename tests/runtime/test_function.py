import functools
import inspect

import pytest

from vexa_core._testing import signature_probe


class TestUpdateWrapper:
    def test_native_function_as_wrapper(self):
        def wrapped(x: int) -> int:
            """Wrapped."""
            return x

        wrapper = functools.update_wrapper(signature_probe, wrapped)
        try:
            assert wrapper.__name__ == "wrapped" and wrapper.__doc__ == "Wrapped."
            assert wrapper.__wrapped__ is wrapped and wrapper.__type_params__ == ()
            assert inspect.signature(wrapper) == inspect.signature(wrapped)
        finally:
            del wrapper.__wrapped__
            wrapper.__name__ = wrapper.__qualname__ = "signature_probe"

    def test_type_params_must_be_a_tuple(self):
        with pytest.raises(TypeError, match="__type_params__ must be set to a tuple"):
            signature_probe.__type_params__ = []
