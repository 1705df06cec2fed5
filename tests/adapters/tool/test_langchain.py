import asyncio
import dataclasses
import datetime
import enum
import inspect
import pathlib
import uuid
from decimal import Decimal
from typing import Annotated, Any, Literal, Optional, TypedDict

import pytest
from langchain_core.tools import BaseTool, StructuredTool
from langchain_core.tools import Tool as SingleInputTool
from langchain_core.tools import tool as langchain_tool
from pydantic import (AfterValidator, BaseModel, ConfigDict, Field, StringConstraints, ValidationError, create_model,
                      field_validator, model_validator)

from vexa_core.adapters.tool import from_langchain_tool
from vexa_core.adapters.tool import langchain as module
from vexa_core.schema import Tool

DEFAULT = {"type": "object", "properties": {}}


def multiply(a: int, b: int) -> int:
    """Multiplies two numbers."""
    return a * b


async def amultiply(a: int, b: int) -> int:
    return a * b


@langchain_tool
def search(query: str) -> str:
    """Searches the web."""
    return f"results for {query}"


@langchain_tool
async def asearch(query: str) -> str:
    """Searches the web without blocking."""
    return f"async results for {query}"


class Calculator(BaseTool):
    name: str = "calculator"
    description: str = "Evaluates an expression."

    def _run(self, expression: str) -> str:
        return f"= {expression}"


class TestRealLangChainTools:
    def test_structured_tool_from_function(self):
        st = StructuredTool.from_function(func=multiply, coroutine=amultiply)
        t = Tool.from_langchain(st)
        assert (t.name, t.description, t.func, t.is_async) == ("multiply", "Multiplies two numbers.", multiply, False)
        assert t.input_schema == st.args_schema.model_json_schema()
        assert (t.title, t.output_schema, t.annotations, t.meta) == (None, None, None, None)

    @pytest.mark.parametrize("lc, func, is_async, result", [
        (search, search.func, False, "results for q"),
        (asearch, asearch.coroutine, True, "async results for q"),
    ])
    def test_decorated_functions(self, lc, func, is_async, result):
        t = from_langchain_tool(lc)
        assert (t.name, t.func, t.is_async) == (lc.name, func, is_async)
        assert list(t.input_schema["properties"]) == ["query"]
        assert asyncio.run(t.invoke(query="q")) == result

    def test_base_tool_subclass_uses_run_and_the_parameters_it_advertises(self):
        calculator = Calculator()
        t = from_langchain_tool(calculator)
        assert (t.name, t.description, t.is_async) == ("calculator", "Evaluates an expression.", False)
        assert t.func == calculator._run
        assert t.input_schema == {"type": "object", "properties": calculator.args}
        assert list(calculator.args) == ["expression"]
        assert asyncio.run(t.invoke(expression="1+1")) == calculator.invoke({"expression": "1+1"}) == "= 1+1"
        # The record's schema is its own, not the one LangChain keeps for the tool.
        t.input_schema["properties"]["expression"]["type"] = "integer"
        assert calculator.args["expression"]["type"] == "string"


class Point(BaseModel):
    x: int
    y: int = 0


SPAN_CALLS = []


@langchain_tool
def span(corners: list[Point], origin: Point = Point(x=0)) -> int:
    """The width the corners span, from the origin."""
    SPAN_CALLS.append(corners)
    return max(c.x for c in corners) - min(c.x for c in [origin, *corners])


@langchain_tool
async def aspan(corners: list[Point], origin: Point = Point(x=0)) -> int:
    """The width the corners span, without blocking."""
    return max(c.x for c in corners) - min(c.x for c in [origin, *corners])


def lookup(text):
    return f"looked up {text}"


async def alookup(text):
    return f"looked up {text} without blocking"


class TestCalledAsLangChainCallsIt:
    @pytest.mark.parametrize("lc", [span, aspan])
    @pytest.mark.parametrize("arguments", [
        {"corners": [{"x": 2}, {"x": 6, "y": 1}]},
        {"corners": [{"x": 2}, Point(x=5)], "origin": {"x": -1}},
        {"corners": [{"x": 3}], "ignored": True},
    ])
    def test_model_arguments_arrive_as_models(self, lc, arguments):
        t = from_langchain_tool(lc)
        assert asyncio.run(t.invoke(**arguments)) == asyncio.run(lc.ainvoke(arguments))

    @pytest.mark.parametrize("lc, func", [(span, span.func), (aspan, aspan.coroutine)])
    def test_the_implementation_wraps_the_function(self, lc, func):
        t = from_langchain_tool(lc)
        assert t.func is not func and t.func.__wrapped__ is func
        assert (t.func.__name__, t.func.__doc__) == (func.__name__, func.__doc__)
        assert inspect.signature(t) == inspect.signature(func)
        assert t.is_async is inspect.iscoroutinefunction(t.func) is inspect.iscoroutinefunction(func)
        assert t.input_schema == lc.args_schema.model_json_schema()

    def test_invalid_arguments_fail_before_the_function_runs(self):
        SPAN_CALLS.clear()
        t = from_langchain_tool(span)
        with pytest.raises(ValidationError):
            t(corners=[{"x": "far"}])
        assert SPAN_CALLS == []

    @pytest.mark.parametrize("annotation, validated", [
        (Point, True),
        (list[Point], True),
        (Point | None, True),
        (dict[str, list[Point]], True),
        (Annotated[Point, "a point"], True),
        (int, False),
        (list[int], False),
        (Literal["a", "b"], False),
        (dict[str, int] | None, False),
    ])
    def test_only_a_schema_with_model_arguments_wraps(self, annotation, validated):
        def f(value, count=1):
            return value, count

        schema = create_model("Args", value=(annotation, ...), count=(int, 1))
        t = from_langchain_tool(StructuredTool.from_function(func=f, name="f", description="d", args_schema=schema))
        assert (t.func is not f) is validated

    @pytest.mark.parametrize("lc, result", [
        (SingleInputTool(name="lookup", description="Looks up.", func=lookup), "looked up q"),
        (SingleInputTool(name="lookup", description="Looks up.", func=None, coroutine=alookup),
         "looked up q without blocking"),
    ])
    def test_single_input_tool_takes_its_one_input(self, lc, result):
        t = from_langchain_tool(lc)
        assert t.input_schema == {"type": "object", "properties": {"tool_input": {"type": "string"}}}
        assert t.is_async is inspect.iscoroutinefunction(lc.func or lc.coroutine)
        assert asyncio.run(t.invoke(tool_input="q")) == asyncio.run(lc.ainvoke({"tool_input": "q"})) == result
        assert asyncio.run(t.invoke(text="q")) == result
        with pytest.raises(TypeError) as info:
            asyncio.run(t.invoke(tool_input="q", more=1))
        assert str(info.value) == "LangChain tool 'lookup' takes a single input (2 given)"

    def test_single_input_tool_called_directly(self):
        t = from_langchain_tool(SingleInputTool(name="lookup", description="Looks up.", func=lookup))
        assert t("q") == t(tool_input="q") == "looked up q"
        assert inspect.signature(t) == inspect.signature(lookup)
        with pytest.raises(TypeError, match=r"takes a single input \(0 given\)"):
            t()


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Priority(enum.IntEnum):
    LOW = 1
    HIGH = 2


@dataclasses.dataclass
class Interval:
    start: int
    end: int


class Bounds(TypedDict):
    low: int
    high: int


type Json = dict[str, Json] | list[Json] | str | int | float | bool | None


def shown(value):
    return f"{type(value).__name__} {value!r}"


def showing(annotation, is_async):
    """A LangChain tool made from a function of one parameter `value` of the given type: synchronous (its
    `func`) or asynchronous (its `coroutine`), showing the type and repr of what the function gets."""
    def show(value):
        return shown(value)

    async def ashow(value):
        return shown(value)

    f = ashow if is_async else show
    f.__annotations__ = {"value": annotation, "return": str}
    return f, StructuredTool.from_function(func=None if is_async else f, coroutine=f if is_async else None,
                                           name="show", description="Shows what it gets.")


def called_as_langchain_calls(lc, arguments):
    """What the converted tool gives for JSON-form arguments, and what LangChain's own ainvoke gives."""
    t = from_langchain_tool(lc)
    return t, asyncio.run(t.invoke(**arguments)), asyncio.run(lc.ainvoke(arguments))


def kwargs_of(**kwargs):
    return {name: shown(value) for name, value in kwargs.items()}


def with_schema(schema):
    return StructuredTool.from_function(func=kwargs_of, name="k", description="Shows its arguments.",
                                        args_schema=schema)


class StrippedArgs(BaseModel):
    model_config = ConfigDict(str_strip_whitespace=True)
    text: str


class AliasedArgs(BaseModel):
    text: str = Field(alias="Text")


class ShoutedArgs(BaseModel):
    text: str

    @field_validator("text")
    @classmethod
    def shout(cls, value):
        return value.upper()


class CheckedArgs(BaseModel):
    text: str

    @model_validator(mode="after")
    def checked(self):
        self.text += "!"
        return self


class OpenArgs(BaseModel):
    model_config = ConfigDict(extra="allow")
    day: datetime.date


class PlainOpenArgs(BaseModel):
    model_config = ConfigDict(extra="allow")
    text: str


class DefaultedArgs(BaseModel):
    text: str
    count: int = 1


class TestValidatedAsLangChainValidates:
    """JSON-form arguments, as a model or an MCP client sends them, reach the function as LangChain hands
    them over: validated where validation turns them into other values, as sent where it would not."""

    @pytest.mark.parametrize("is_async", [False, True], ids=["func", "coroutine"])
    @pytest.mark.parametrize("annotation, value", [
        (Color, "red"),
        (Priority, 2),
        (datetime.date, "2024-01-02"),
        (datetime.datetime, "2024-01-02T03:04:05Z"),
        (datetime.time, "03:04:05"),
        (datetime.timedelta, "PT1H30M"),
        (set[int], [3, 1, 3]),
        (frozenset[str], ["a", "a"]),
        (tuple[int, str], [1, "a"]),
        (Decimal, "1.10"),
        (uuid.UUID, "12345678-1234-5678-1234-567812345678"),
        (pathlib.Path, "/tmp/report.txt"),
        (Interval, {"start": 1, "end": 2}),
        (Bounds, {"low": 1, "high": 2, "unknown": 3}),
        (Point, {"x": 1}),
        (list[Color], ["red", "blue"]),
        (Optional[Color], "blue"),
        (Optional[Color], None),
        (dict[str, datetime.date], {"start": "2024-01-02"}),
        (list[dict[str, set[int]]], [{"a": [2, 1]}]),
        (int | datetime.date, "2024-01-02"),
        (Annotated[Color, "a colour"], "red"),
        (Annotated[str, AfterValidator(str.upper)], "shout"),
        (Annotated[str, StringConstraints(strip_whitespace=True)], "  padded  "),
    ])
    def test_validated_values(self, annotation, value, is_async):
        f, lc = showing(annotation, is_async)
        t, got, expected = called_as_langchain_calls(lc, {"value": value})
        assert got == expected
        assert t.func is not f and t.func.__wrapped__ is f and t.is_async is is_async

    @pytest.mark.parametrize("is_async", [False, True], ids=["func", "coroutine"])
    @pytest.mark.parametrize("annotation, value", [
        (str, "a"),
        (int, 3),
        (float, 2.5),
        (bool, True),
        (None, None),
        (Any, {"k": [1]}),
        (list, [1, "a"]),
        (list[int], [1, 2]),
        (dict[str, list[int]], {"a": [1]}),
        (Optional[str], None),
        (str | int, 4),
        (Literal["a", "b"], "b"),
        (Annotated[int, "a note"], 1),
        (Annotated[int, Field(gt=0)], 1),
        (Json, {"a": [1, {"b": None}]}),
    ])
    def test_plain_json_fields_keep_the_function(self, annotation, value, is_async):
        f, lc = showing(annotation, is_async)
        t, got, expected = called_as_langchain_calls(lc, {"value": value})
        assert got == expected
        assert t.func is f and t.is_async is is_async

    @pytest.mark.parametrize("schema, arguments, validated", [
        (StrippedArgs, {"text": "  padded  "}, True),
        (AliasedArgs, {"Text": "by alias"}, True),
        (ShoutedArgs, {"text": "shout"}, True),
        (CheckedArgs, {"text": "checked"}, True),
        (OpenArgs, {"day": "2024-01-02", "more": [1]}, True),
        (PlainOpenArgs, {"text": "t", "more": [1]}, False),
        (DefaultedArgs, {"text": "t"}, True),
        ({"type": "object", "properties": {"day": {"type": "string", "format": "date"}}},
         {"day": "2024-01-02", "more": 1}, False),
    ])
    def test_what_the_schema_does(self, schema, arguments, validated):
        t, got, expected = called_as_langchain_calls(with_schema(schema), arguments)
        assert got == expected
        assert (t.func is not kwargs_of) is validated

    def test_a_default_validated_by_the_schema_arrives_validated(self):
        def counted(count="3"):
            return shown(count)

        schema = create_model("Args", count=(int, Field(default=counted.__defaults__[0], validate_default=True)))
        lc = StructuredTool.from_function(func=counted, name="c", description="d", args_schema=schema)
        t, got, expected = called_as_langchain_calls(lc, {})
        assert got == expected == "int 3"
        assert t.func is not counted


class Duck:
    """Parts as attributes, plus a `get` that would answer other values."""

    def __init__(self, **parts):
        self.__dict__.update(parts)

    def get(self, key):
        return {"name": "from get", "description": "from get", "func": len}.get(key)


def plain(x):
    return x


async def coro(x):
    return x


class TestLookupRules:
    def test_dictionary(self):
        t = from_langchain_tool({"name": "d", "description": "A dict tool.", "func": plain})
        assert (t.name, t.description, t.func, t.is_async, t.input_schema) == ("d", "A dict tool.", plain, False,
                                                                               DEFAULT)

    def test_attribute_wins_over_get(self):
        t = from_langchain_tool(Duck(name="attr", description="Attr.", func=None, coroutine=coro))
        assert (t.name, t.description, t.func, t.is_async) == ("attr", "Attr.", coro, True)

    @pytest.mark.parametrize("parts, expected", [
        ({"func": "not callable", "coroutine": coro}, coro),
        ({"func": None, "coroutine": None, "_run": plain, "_arun": coro}, plain),
        ({"_arun": coro}, coro),
        ({}, None),
    ])
    def test_implementation_priority(self, parts, expected):
        t = from_langchain_tool({"name": "n", "description": "d", **parts})
        assert t.func is expected
        assert t.is_async is (expected is coro)

    @pytest.mark.parametrize("schema, expected", [
        ({}, {}),
        ({"type": "object", "properties": {"x": {"type": "integer"}}},
         {"type": "object", "properties": {"x": {"type": "integer"}}}),
        (None, DEFAULT),
    ])
    def test_args_schema(self, schema, expected):
        t = from_langchain_tool({"name": "n", "description": "d", "args_schema": schema})
        assert t.input_schema == expected

    def test_model_class_schema(self):
        class Args(BaseModel):
            x: int

        assert from_langchain_tool({"name": "n", "description": "d", "args_schema": Args}).input_schema == \
            Args.model_json_schema()

    @pytest.mark.parametrize("args, single_input", [
        ({"x": {"type": "string"}}, True),
        ({"x": {"type": "string"}, "y": {"type": "integer"}}, False),
    ])
    def test_advertised_args(self, args, single_input):
        t = from_langchain_tool({"name": "n", "description": "d", "func": plain, "args": args})
        assert t.input_schema == {"type": "object", "properties": args}
        assert (t.func is not plain) is single_input
        assert t("v") == "v"

    def test_defaults_are_never_shared(self):
        first = from_langchain_tool({"name": "a", "description": "d"})
        first.input_schema["properties"]["x"] = {}
        assert from_langchain_tool({"name": "b", "description": "d"}).input_schema == DEFAULT

    @pytest.mark.parametrize("tool, text", [
        ({"description": "d"}, "LangChain tool must have a 'name' attribute or key."),
        ({"name": "", "description": "d"}, "LangChain tool must have a 'name' attribute or key."),
        ({}, "LangChain tool must have a 'name' attribute or key."),
        (object(), "LangChain tool must have a 'name' attribute or key."),
        ({"name": "n"}, "LangChain tool must have a 'description' attribute or key."),
        ({"name": "n", "description": ""}, "LangChain tool must have a 'description' attribute or key."),
    ])
    def test_missing_name_or_description(self, tool, text):
        with pytest.raises(ValueError) as info:
            from_langchain_tool(tool)
        assert str(info.value) == text

    def test_errors_other_than_attribute_errors_pass(self):
        class Broken:
            @property
            def name(self):
                raise KeyError("name")

        with pytest.raises(KeyError):
            from_langchain_tool(Broken())

    def test_attribute_name_must_be_text(self):
        with pytest.raises(TypeError, match="attribute name must be string"):
            module._extract_attribute({}, 5)

    def test_bad_schema_fails_in_the_record(self):
        with pytest.raises(ValueError, match="input_schema must be a dict or Pydantic model"):
            from_langchain_tool({"name": "n", "description": "d", "args_schema": ["x"]})


class TestModule:
    def test_constants(self):
        keys = module.LangChainToolKeys
        assert (keys.FUNC, keys.COROUTINE, keys.RUN, keys.ARUN, keys.NAME, keys.DESCRIPTION, keys.ARGS_SCHEMA,
                keys.ARGS) == ("func", "coroutine", "_run", "_arun", "name", "description", "args_schema", "args")
        assert module.LANGCHAIN_FUNCTION_ATTRS == ("func", "coroutine", "_run", "_arun")
        assert module.__doc__ == "LangChain tool adapter conversions.\n\nReferences:\n    NONE\n"
        assert not hasattr(module, "__all__")

    def test_priority_is_read_from_the_module(self, monkeypatch):
        monkeypatch.setattr(module, "LANGCHAIN_FUNCTION_ATTRS", ("_arun", "func"))
        assert from_langchain_tool({"name": "n", "description": "d", "func": plain, "_arun": coro}).func is coro
