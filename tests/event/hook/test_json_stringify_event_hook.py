import asyncio
import collections
import json
import subprocess
import sys

import pytest

from vexa_core.constants import EventValueType
from vexa_core.event.hook import JSONStringifyEventHook
from vexa_core.event.hook.event_hook import BaseEventHook
from vexa_core.schema import Event


def run_hook(event, hook=None):
    return asyncio.run((hook or JSONStringifyEventHook())(event))


class TestJSONStringifyEventHook:
    @pytest.mark.parametrize("value", [
        {"a": 1}, {}, {"rows": [{"x": 1}, {"y": [2, 3]}]}, {"name": "café ✓"},
        collections.OrderedDict([("b", 1), ("a", 2)]),
    ])
    def test_dictionary_becomes_json_text(self, value):
        event = Event(value=value)
        assert run_hook(event) is event
        assert event.value == json.dumps(value) and event.value_type is EventValueType.JSON

    def test_default_json_settings(self):
        event = Event(value={"a": 1, "b": "é"})
        run_hook(event)
        assert event.value == '{"a": 1, "b": "\\u00e9"}'

    @pytest.mark.parametrize("value", ["text", '{"a": 1}', b"\x00"])
    def test_other_values_untouched(self, value):
        event = Event(value=value)
        assert run_hook(event) is event and event.value == value

    def test_second_pass_changes_nothing(self):
        event = Event(value={"a": 1})
        run_hook(event)
        run_hook(event)
        assert event.value == '{"a": 1}'

    def test_unserialisable_value_keeps_dictionary(self):
        event = Event(value={"s": {1, 2}})
        with pytest.raises(TypeError, match="not JSON serializable"):
            run_hook(event)
        assert event.value == {"s": {1, 2}}

    def test_is_a_hook(self):
        assert isinstance(JSONStringifyEventHook(), BaseEventHook)


class TestPackage:
    def test_surface(self):
        code = ("import vexa_core.event.hook as p\nfrom vexa_core.event.hook import *\n"
                "print(p.__all__, sorted(k for k in dir() if k[0].isupper()), hasattr(p, 'BaseEventHook'), p.__doc__)")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out.split("\n")[0] == ("['JSONStringifyEventHook'] ['JSONStringifyEventHook'] False "
                                      "Defines the event hooks module used throughout the Gen AI applications.")
