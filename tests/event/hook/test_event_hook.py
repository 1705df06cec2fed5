import asyncio

import pytest

from vexa_core.event.hook.event_hook import BaseEventHook
from vexa_core.schema import Event


class TestBaseEventHook:
    def test_cannot_be_instantiated(self):
        class Incomplete(BaseEventHook):
            pass

        for cls in (BaseEventHook, Incomplete):
            with pytest.raises(TypeError, match="abstract"):
                cls()

    def test_base_body_raises(self):
        class CallsBase(BaseEventHook):
            async def __call__(self, event):
                return await super().__call__(event)

        with pytest.raises(NotImplementedError) as info:
            asyncio.run(CallsBase()(Event()))
        assert info.value.args == ()

    def test_override_contract(self):
        class Upper(BaseEventHook):
            async def __call__(self, event):
                return Event(value=event.value.upper())

        assert asyncio.run(Upper()(Event(value="a"))).value == "A"
