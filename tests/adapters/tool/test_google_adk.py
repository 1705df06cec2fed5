import asyncio

import pytest
from google.genai import types

from vexa_core.adapters.tool import from_google_function
from vexa_core.adapters.tool import google_adk as module
from vexa_core.schema import Tool

DEFAULT = {"type": "object", "properties": {}}


class Declaration:
    """A duck-typed declaration: only the attributes given exist."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def declaration(**extra):
    return Declaration(name="f", description="Does f.", **extra)


def lookup(city: str) -> str:
    return f"sunny in {city}"


async def alookup(city: str) -> str:
    return f"sunny in {city}"


class TestRealDeclarations:
    def test_schema_model_gives_json_schema(self):
        fd = types.FunctionDeclaration(
            name="weather", description="Gives the weather.",
            parameters=types.Schema(type="OBJECT", required=["city"], properties={
                "city": types.Schema(type="STRING", description="The city."),
                "days": types.Schema(type="INTEGER"),
            }))
        t = Tool.from_google_adk(fd, func=lookup)
        assert (t.name, t.description, t.func, t.is_async) == ("weather", "Gives the weather.", lookup, False)
        assert t.input_schema == {
            "type": "object", "required": ["city"],
            "properties": {"city": {"type": "string", "description": "The city."}, "days": {"type": "integer"}},
        }
        assert asyncio.run(t.invoke(city="Oslo")) == "sunny in Oslo"

    def test_parameters_json_schema(self):
        schema = {"type": "object", "properties": {"city": {"type": "string"}}}
        t = from_google_function(types.FunctionDeclaration(name="w", parameters_json_schema=schema), alookup)
        assert (t.input_schema, t.description, t.is_async) == (schema, None, True)

    def test_parameters_json_schema_is_checked(self):
        fd = types.FunctionDeclaration(name="w", description="d", parameters_json_schema={"properties": []})
        with pytest.raises(TypeError, match="Google ADK function schema 'properties' must be a dictionary."):
            from_google_function(fd)

    def test_plain_dict_and_no_parameters(self):
        schema = {"type": "object", "properties": {"x": {"type": "number"}}}
        assert from_google_function(Declaration(name="d", description=None, parameters=schema)).input_schema == \
            schema
        assert from_google_function(types.FunctionDeclaration(name="d", description="x")).input_schema == DEFAULT


class TestSchemas:
    @pytest.mark.parametrize("parameters, expected", [
        ({"type": "object"}, {"type": "object"}),
        ({}, {}),
        ([("type", "object"), ("properties", {})], DEFAULT),
        ([], {}),
        ("", {}),
        (None, DEFAULT),
        (42, DEFAULT),
    ])
    def test_shapes(self, parameters, expected):
        assert from_google_function(declaration(parameters=parameters)).input_schema == expected

    def test_missing_parameters_attribute(self):
        assert from_google_function(declaration()).input_schema == DEFAULT

    def test_dict_is_returned_as_it_is(self):
        schema = {"type": "object", "properties": {}}
        assert module._validate_and_extract_schema(schema) is schema

    def test_defaults_are_never_shared(self):
        first = from_google_function(declaration())
        first.input_schema["properties"]["x"] = {}
        assert from_google_function(declaration(parameters=None)).input_schema == DEFAULT
        assert module._DEFAULT_SCHEMA == DEFAULT

    @pytest.mark.parametrize("parameters, error", [
        ({"properties": None}, TypeError),
        ({"properties": ["x"]}, TypeError),
        ("text", ValueError),  # the dict constructor's own error
    ])
    def test_bad_schemas(self, parameters, error):
        with pytest.raises(error):
            from_google_function(declaration(parameters=parameters))


class TestChecks:
    @pytest.mark.parametrize("decl, func, error, text", [
        (None, None, ValueError, "Google ADK function declaration cannot be None."),
        (Declaration(), None, AttributeError, "Google ADK function declaration must have a 'name' attribute."),
        (Declaration(name="f"), None, AttributeError,
         "Google ADK function declaration must have a 'description' attribute."),
        (Declaration(name=None, description=None), None, ValueError,
         "Google ADK function 'name' must be a non-empty string."),
        (Declaration(name="", description=None), None, ValueError,
         "Google ADK function 'name' must be a non-empty string."),
        (Declaration(name="f", description=3), None, TypeError,
         "Google ADK function 'description' must be a string when provided."),
        (Declaration(name="f", description=None, parameters={"properties": None}), "text", TypeError,
         "Google ADK tool implementation must be callable when provided."),
    ])
    def test_errors(self, decl, func, error, text):
        with pytest.raises(error) as info:
            from_google_function(decl, func=func)
        assert str(info.value) == text

    def test_blank_name_passes_and_no_func(self):
        t = from_google_function(Declaration(name="  ", description=None))
        assert (t.name, t.description, t.func, t.is_async) == ("  ", None, None, False)

    def test_module(self):
        assert module.__doc__ == "Google ADK tool adapter conversions.\n\nReferences:\n    NONE\n"
        assert not hasattr(module, "__all__")
