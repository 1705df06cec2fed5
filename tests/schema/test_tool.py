import asyncio
import contextvars
import functools
import inspect
import logging
import threading
from typing import Annotated, Optional

import pytest
from pydantic import BaseModel, Field, ValidationError

from vexa_core.schema import Tool, tool
from vexa_core.schema.tool import _extract_param_doc


class Params(BaseModel):
    query: str = Field(description="What to look for.")
    limit: int = 10


def add(a: int, b: int = 2) -> int:
    return a + b


async def echo(text: str) -> str:
    return text


def messages(records):
    return [(r.levelno, r.getMessage()) for r in records]


# ---- the record ----


class TestRecord:
    @pytest.mark.parametrize("by_alias", [True, False])
    def test_aliases_and_field_names_fill_the_same_fields(self, by_alias):
        keys = ("inputSchema", "outputSchema", "_meta") if by_alias else ("input_schema", "output_schema", "meta")
        t = Tool(name="t", **dict(zip(keys, ({"type": "object"}, {"type": "string"}, {"k": 1}))))
        assert (t.input_schema, t.output_schema, t.meta) == ({"type": "object"}, {"type": "string"}, {"k": 1})

    def test_fields_defaults_and_dump_by_alias(self):
        t = Tool(name="t", input_schema={})
        assert list(Tool.model_fields) == ["name", "input_schema", "description", "title", "output_schema",
                                           "annotations", "meta", "func", "is_async"]
        assert t.model_dump(by_alias=True) == {
            "name": "t", "inputSchema": {}, "description": None, "title": None, "outputSchema": None,
            "annotations": None, "_meta": None, "func": None, "is_async": False}
        assert Tool.model_config["validate_by_name"] and Tool.model_config["arbitrary_types_allowed"]

    def test_parameters_are_for_checkers_only(self):
        """The stubs make Tool generic; an evaluated Tool[...] is the class, in annotations and model fields."""
        import typing

        class Toolbox(BaseModel):
            first: Tool[typing.Callable[..., int], int] | None = None
            rest: list[Tool[typing.Any, str]] = []

        def use(t: Tool[typing.Any, typing.Any]) -> None:
            pass

        t = Tool(name="t", input_schema={})
        assert Tool[typing.Any, str] is Tool
        assert typing.get_type_hints(use)["t"] is Tool
        box = Toolbox(first=t, rest=[t])
        assert box.first is t and box.rest == [t]
        with pytest.raises(ValidationError):
            Toolbox(rest=["not a tool"])

    def test_subclasses_keep_pydantics_parameters(self):
        """Only Tool itself takes the checkers' parameters: a subclass generic in a field of its own gets the
        parametrized model that validates it, and one that is not generic refuses parameters as models do."""
        import typing

        T = typing.TypeVar("T")

        class PayloadTool(Tool, typing.Generic[T]):
            payload: T

        class Plain(Tool):
            pass

        IntPayload = PayloadTool[int]
        assert IntPayload is not PayloadTool and issubclass(IntPayload, PayloadTool)
        assert PayloadTool[int] is IntPayload
        assert IntPayload(name="p", input_schema={}, payload="7").payload == 7
        with pytest.raises(ValidationError, match="payload"):
            IntPayload(name="p", input_schema={}, payload="seven")
        with pytest.raises(TypeError, match="Plain"):
            Plain[int, int]

    def test_model_classes_become_their_json_schema(self):
        t = Tool(name="t", input_schema=Params, output_schema=Params)
        assert t.input_schema == Params.model_json_schema()
        assert t.output_schema == Params.model_json_schema()

    def test_dict_subclass_is_accepted(self):
        class Schema(dict):
            pass

        assert Tool(name="t", input_schema=Schema(type="object")).input_schema == {"type": "object"}

    @pytest.mark.parametrize("field, value, text", [
        ("input_schema", None, "input_schema must be a dict or Pydantic model"),
        ("input_schema", Params(query="q"), "input_schema must be a dict or Pydantic model"),
        ("input_schema", [("type", "object")], "input_schema must be a dict or Pydantic model"),
        ("output_schema", Params(query="q"), "output_schema must be None, a dict, or Pydantic model"),
        ("output_schema", "text", "output_schema must be None, a dict, or Pydantic model"),
    ])
    def test_bad_schemas(self, field, value, text):
        kwargs = {"name": "t", "input_schema": {}, field: value}
        with pytest.raises(ValidationError, match=text) as info:
            Tool(**kwargs)
        assert info.value.errors()[0]["loc"] == (field,)

    @pytest.mark.parametrize("kwargs", [{"input_schema": {}}, {"name": "t"}, {"name": "t", "input_schema": {},
                                                                               "func": "not callable"}])
    def test_missing_or_mistyped_fields(self, kwargs):
        with pytest.raises(ValidationError):
            Tool(**kwargs)

    def test_output_schema_none_and_unvalidated_assignment(self):
        t = Tool(name="t", input_schema={}, output_schema=None)
        assert t.output_schema is None
        t.input_schema = Params  # assignments are not validated
        assert t.input_schema is Params


class TestCallAndSignature:
    def test_call_passes_straight_through(self):
        t = Tool(name="add", input_schema={}, func=add, is_async=True)
        assert t(1, b=5) == 6

    def test_call_returns_the_awaitable_unawaited(self):
        t = Tool(name="echo", input_schema={}, func=echo)
        coroutine = t("hi")
        assert inspect.iscoroutine(coroutine)
        assert asyncio.run(coroutine) == "hi"

    @pytest.mark.parametrize("name", ["plain", "it's"])
    def test_call_without_func_names_the_bare_tool(self, name):
        with pytest.raises(ValueError) as info:
            Tool(name=name, input_schema={})()
        assert str(info.value) == f"Tool '{name}' has no implementation function defined."

    def test_instance_signature_is_the_functions(self):
        assert inspect.signature(Tool(name="a", input_schema={}, func=add)) == inspect.signature(add)
        assert Tool(name="a", input_schema={}, func=add).__signature__ == inspect.signature(add)
        assert Tool(name="a", input_schema={}).__signature__ == inspect.Signature()

    def test_class_signature_is_the_constructors(self):
        for cls in (Tool, type("Sub", (Tool,), {"__module__": __name__})):
            parameters = inspect.signature(cls).parameters
            assert list(parameters)[:3] == ["name", "inputSchema", "description"]
            assert cls(name="s", input_schema={}, func=echo).__signature__ == inspect.signature(echo)

    def test_subclass_completed_by_a_rebuild_keeps_both_signatures(self):
        class Later(Tool):
            extra: "Extra" = None  # noqa: F821

        Later.model_rebuild(_types_namespace={"Extra": int})
        assert "extra" in inspect.signature(Later).parameters
        assert inspect.signature(Later(name="l", input_schema={}, func=add)) == inspect.signature(add)

    def test_signature_error_passes_through(self):
        class Odd:
            __signature__ = 42

            def __call__(self):
                pass

        with pytest.raises(TypeError):
            Tool(name="t", input_schema={}, func=Odd()).__signature__

    def test_logger_is_named_after_the_class_and_kept(self):
        class MyTool(Tool):
            pass

        t = MyTool(name="m", input_schema={})
        assert t._logger.name == "MyTool"
        assert t._logger is t._logger
        assert Tool(name="p", input_schema={})._logger.name == "Tool"

    def test_logger_named_after_the_class_held_while_its_name_is_read(self, run_hostile):
        """A metaclass-dict key's __eq__ may move the tool to another class and collect the old one while
        the logger reads the class's name: it names the class it started from, as type(self).__name__
        does in Python."""
        lines = run_hostile("""
from vexa_core.schema import Tool


class Other(Tool):
    pass


def hostile_tool():
    key = swapping_key("__name__", lambda: object.__setattr__(tool, "__class__", Other))

    class Hostile(Tool, metaclass=type("Meta", (type(Tool),), {key: None})):
        pass

    tool = Hostile(name="t", input_schema={})
    # An attribute set on the metaclass empties the look-up cache that making the model filled.
    type(Hostile).touched = True
    key.arm()
    return tool


show(outcome(lambda: type(hostile_tool()).__name__))
show(outcome(lambda: hostile_tool()._logger.name))
gc.collect()
show(outcome(lambda: hostile_tool()._logger.name))
""")
        assert lines == [repr(("returned", "Hostile"))] * 3


# ---- invoke ----


@pytest.fixture
def tool_log(log_records):
    return log_records("Tool")


class TestInvoke:
    def test_async_function_and_its_log_lines(self, tool_log):
        t = Tool(name="echo", input_schema={}, func=echo, is_async=True)
        assert asyncio.run(t.invoke(text="hi")) == "hi"
        assert messages(tool_log) == [
            (logging.INFO, "Invoking tool 'echo' with params: {'text': 'hi'}"),
            (logging.INFO, "Tool 'echo' completed successfully with result: hi"),
        ]
        assert {(r.filename, r.funcName) for r in tool_log} == {("tool.cpp", "invoke")}

    def test_sync_function_runs_in_a_worker_thread_with_the_callers_context(self):
        var = contextvars.ContextVar("var", default="unset")
        seen = {}

        def work(x):
            seen["thread"] = threading.get_ident()
            seen["var"] = var.get()
            var.set("changed in worker")
            return x * 2

        async def main():
            var.set("caller")
            result = await Tool(name="w", input_schema={}, func=work).invoke(x=21)
            return result, var.get()

        assert asyncio.run(main()) == (42, "caller")
        assert seen == {"thread": seen["thread"], "var": "caller"}
        assert seen["thread"] != threading.get_ident()

    def test_sync_function_sees_the_current_span(self):
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider

        tracer = TracerProvider().get_tracer("test")

        async def main():
            with tracer.start_as_current_span("outer") as span:
                seen = await Tool(name="s", input_schema={}, func=trace.get_current_span).invoke()
                return seen, span

        seen, span = asyncio.run(main())
        assert seen is span

    @pytest.mark.parametrize("name, shown", [("plain", "'plain'"), ("it's", '"it\'s"')])
    def test_without_func_fails_before_logging(self, tool_log, name, shown):
        with pytest.raises(ValueError) as info:
            asyncio.run(Tool(name=name, input_schema={}).invoke())
        assert str(info.value) == f"Tool {shown} has no implementation function defined."
        assert tool_log == []

    @pytest.mark.parametrize("func, is_async, kwargs, error", [
        (lambda: 1 / 0, False, {}, ZeroDivisionError),
        (echo, True, {"text": "x", "extra": 1}, TypeError),  # an argument the function does not take
        (add, True, {"a": 1}, TypeError),  # a plain result cannot be awaited
    ])
    def test_failures_are_logged_once_and_reraised(self, tool_log, func, is_async, kwargs, error):
        t = Tool(name="f", input_schema={}, func=func, is_async=is_async)
        with pytest.raises(error) as info:
            asyncio.run(t.invoke(**kwargs))
        errors = [r for r in tool_log if r.levelno == logging.ERROR]
        assert [r.getMessage() for r in errors] == [f"Tool 'f' failed with error: {info.value}"]
        assert (errors[0].filename, errors[0].exc_info) == ("tool.cpp", None)

    def test_the_same_exception_object_is_reraised(self):
        failure = KeyError("k")

        async def fail():
            raise failure

        with pytest.raises(KeyError) as info:
            asyncio.run(Tool(name="f", input_schema={}, func=fail, is_async=True).invoke())
        assert info.value is failure

    def test_async_function_flagged_sync_returns_its_coroutine(self):
        t = Tool(name="e", input_schema={}, func=echo, is_async=False)
        coroutine = asyncio.run(t.invoke(text="x"))
        assert inspect.iscoroutine(coroutine)
        coroutine.close()

    def test_cancellation_passes_without_error_log(self, tool_log):
        async def main():
            started = asyncio.Event()

            async def slow():
                started.set()
                await asyncio.sleep(10)

            task = asyncio.create_task(Tool(name="s", input_schema={}, func=slow, is_async=True).invoke())
            await started.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert [level for level, _ in messages(tool_log)] == [logging.INFO]

    def test_quiet_logger_writes_nothing(self, tool_log):
        t = Tool(name="q", input_schema={}, func=echo, is_async=True)
        t._logger.setLevel(logging.WARNING)
        try:
            assert asyncio.run(t.invoke(text="x")) == "x"
        finally:
            t._logger.setLevel(logging.NOTSET)
        assert tool_log == []


# ---- parameter descriptions ----

DOC = """Summary.

    Args:
        plain: The plain one.
        typed (int): The typed one.
        optional (str, optional): An optional one.
        empty:
        doubled:: Doubled colon.
        doubled_typed (int):: Also doubled.
        nested (Dict[str, Tuple(int)]): Nested.
        unclosed (int without a closing parenthesis
        spaced : Not an entry.
        glued(int): Not an entry.
        tabbed:\tTabbed.\r

    Returns:
        after: After the terminator.
"""


class TestExtractParamDoc:
    @pytest.mark.parametrize("name, expected", [
        ("plain", "The plain one."),
        ("typed", "The typed one."),
        ("optional", "An optional one."),
        ("empty", ""),
        ("doubled", "Doubled colon."),
        ("doubled_typed", "Also doubled."),
        ("nested", "]): Nested."),
        ("unclosed", "unclosed (int without a closing parenthesis"),
        ("spaced", None),
        ("glued", None),
        ("Plain", None),
        ("tabbed", "Tabbed."),
        ("after", None),
        ("missing", None),
    ])
    def test_entries(self, name, expected):
        assert _extract_param_doc(DOC, name) == expected

    @pytest.mark.parametrize("docstring, expected", [
        (None, None),
        ("", None),
        ("x: before any header", None),
        ("No header here.\nx: text", None),
        ("ARGS\n  x: capitals", "capitals"),
        ("Arguments:\n  x: long form", "long form"),
        ("Parameters\n  x: numpy-ish header", "numpy-ish header"),
        ("Args is the start of a sentence\n  x: still opens", "still opens"),
        ("Params:\n  x: short form", None),
        ("Function args:\n  x: qualified", None),
        ("Args:\n  y: other\nRaises:\n  x: after raises", None),
        ("Args:\n  x: first\n  x: second", "first"),
        ("Args:\n  y: y\nReturn:\n  x: singular headers do not end it", "singular headers do not end it"),
        ("Args:\n  y: y\nExample:\n  x: nor does example", "nor does example"),
        ("Args:\n  x: line one\n    continued", "line one"),
        ("Args:\r\n  x: crlf\r\n", "crlf"),
    ])
    def test_sections(self, docstring, expected):
        assert _extract_param_doc(docstring, "x") == expected

    @pytest.mark.parametrize("name, expected", [
        ("parameters", None),  # its entry line reads as a header
        ("notes", None),  # its entry line ends the section ...
        ("later", None),  # ... for every parameter after it
        ("first", "First."),
    ])
    def test_entry_names_that_look_like_headers(self, name, expected):
        doc = "Args:\n    first: First.\n    parameters: P.\n    notes: N.\n    later: L.\n"
        assert _extract_param_doc(doc, name) == expected

    def test_name_of_2_31_characters(self, run_python_with_memory):
        # A Python look-up finds no entry for it in a docstring of short ones.
        code = ("from vexa_core.schema.tool import _extract_param_doc\n"
                "print(_extract_param_doc('Args:\\n    p: Short.\\n    q (int): Other.', 'p' * 2**31))")
        assert run_python_with_memory(code, gib=5) == ["None"]


# ---- the decorator ----


async def lookup(query: int, exact: bool = False) -> str:
    """Looks a number up.

    Args:
        query: The number to look up.
        exact (bool): Whether to match exactly.
    """
    return str(query)


class TestDecorator:
    def test_bare_on_an_async_function(self):
        t = tool(lookup)
        assert isinstance(t, Tool)
        assert (t.name, t.title, t.is_async, t.func) == ("lookup", None, True, lookup)
        assert t.description == inspect.cleandoc(lookup.__doc__)
        assert t.input_schema == {
            "title": "lookup_input", "type": "object", "required": ["query"],
            "properties": {
                "query": {"title": "Query", "type": "integer", "description": "The number to look up."},
                "exact": {"title": "Exact", "type": "boolean", "default": False,
                          "description": "Whether to match exactly."},
            },
        }
        assert t.output_schema == {"title": "lookup_output", "type": "object", "required": ["result"],
                                   "properties": {"result": {"title": "Result", "type": "string"}}}

    def test_name_and_description_given(self):
        t = tool(name="find", description="Finds a number.")(lookup)
        assert (t.name, t.description, t.__name__) == ("find", "Finds a number.", "lookup")
        assert t.input_schema["title"] == "lookup_input"
        assert all("description" not in p for p in t.input_schema["properties"].values())
        assert t.__doc__ == lookup.__doc__

    def test_empty_name_and_description(self):
        t = tool(lookup, name="", description="")
        assert (t.name, t.description) == ("lookup", "")
        assert all("description" not in p for p in t.input_schema["properties"].values())

    @pytest.mark.parametrize("form", [
        lambda f: tool(f), lambda f: tool()(f), lambda f: tool(title="T")(f), lambda f: tool(f, title="T"),
        lambda f: tool(None)(f),
    ])
    def test_every_form_ends_in_a_tool(self, form):
        t = form(add)
        assert isinstance(t, Tool) and t.name == "add" and t(1) == 3

    def test_decorator_without_callable(self):
        decorator = tool(name="x")
        assert decorator.__qualname__ == "tool.<locals>.decorator"
        first, second = decorator(add), decorator(echo)
        assert (first.name, second.name, first.func, second.func) == ("x", "x", add, echo)
        assert tool(title="T")(add).title == "T"

    def test_sync_function_without_docstring(self):
        t = tool(add)
        assert (t.description, t.__doc__, t.is_async, t.title) == (None, None, False, None)
        assert t.input_schema["required"] == ["a"]
        assert t.input_schema["properties"]["b"]["default"] == 2
        assert t.output_schema["properties"]["result"] == {"title": "Result", "type": "integer"}

    def test_whitespace_docstring_is_cleaned_to_empty(self):
        def f():
            pass

        f.__doc__ = "   "
        assert tool(f).description == ""

    def test_whitespace_docstring_literal(self):
        def f():
            """   """

        # 3.13 strips a whitespace-only docstring to "" when compiling it, which then reads as no docstring;
        # earlier versions keep it, and it is cleaned to "".
        assert tool(f).description == ("" if f.__doc__ else None)

    def test_metadata_attributes(self):
        t = tool(add, name="adder")
        assert (t.__name__, t.__qualname__, t.__module__, t.__wrapped__) == ("add", "add", __name__, add)
        assert "__name__" not in t.model_dump()

    def test_existing_wrapped_is_passed_on(self):
        @functools.wraps(add)
        def wrapper(*args, **kwargs):
            return add(*args, **kwargs)

        t = tool(wrapper)
        assert t.__wrapped__ is add and t.func is wrapper

    def test_fallbacks_for_a_callable_without_metadata(self):
        class Callable:
            __name__ = "callable_object"
            __annotations__ = {}

            def __call__(self, x: int) -> None:
                pass

        obj = Callable()
        t = tool(obj, name="named")
        assert (t.__name__, t.__qualname__) == ("callable_object", "named")
        assert t.__module__ == __name__  # the class attribute is seen through the instance
        assert t.__wrapped__ is obj and t.output_schema is None

    def test_bound_method_drops_self(self):
        class Service:
            async def run(self, text: str) -> str:
                """Runs."""
                return text

        service = Service()
        t = tool(service.run)
        assert list(t.input_schema["properties"]) == ["text"]
        assert t.__qualname__ == "TestDecorator.test_bound_method_drops_self.<locals>.Service.run"
        assert t.is_async
        assert asyncio.run(t.invoke(text="x")) == "x"

    def test_variadics_untyped_and_none_defaults(self):
        def f(a, *args, b=None, **kwargs):
            pass

        t = tool(f)
        assert t.input_schema["properties"] == {"a": {"title": "A"}, "b": {"default": None, "title": "B"}}
        assert t.input_schema["required"] == ["a"]
        assert tool(lambda *a, **k: None).input_schema["properties"] == {}

    def test_annotated_hints_lose_their_metadata(self):
        def f(x: Annotated[int, Field(description="from metadata")]) -> Optional[str]:
            pass

        t = tool(f)
        assert t.input_schema["properties"]["x"] == {"title": "X", "type": "integer"}
        assert t.output_schema["required"] == ["result"]
        assert {"type": "null"} in t.output_schema["properties"]["result"]["anyOf"]

    def test_sync_function_returning_an_awaitable_is_not_async(self):
        def f():
            return echo("x")

        assert tool(f).is_async is False

    def test_callable_without_name_fails_even_when_named(self):
        class Nameless:
            __annotations__ = {}

            def __call__(self, x: int) -> int:
                return x

        with pytest.raises(AttributeError):
            tool(Nameless(), name="given")

    def test_unresolvable_annotation_fails(self):
        def f(x: "Missing"):  # noqa: F821
            pass

        with pytest.raises(NameError):
            tool(f)
