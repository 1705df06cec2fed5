import pytest
from pydantic import BaseModel, ValidationError

from vexa_core.schema.schema_generator import generate_params_model


async def typed(self, a: int, b=3):
    return a


async def with_var_keyword(self, a: int, **kwargs):
    return a


async def only_var_positional(self, *args):
    return args


async def keyword_only(self, *, a: str, b=None):
    return a


async def forward_reference(self, a: int, b: "Undefined"):  # noqa: F821
    return a


async def legacy(self, **kwargs):
    return kwargs["a"], kwargs.get("b"), kwargs.get("a")


async def legacy_without_self(**kwargs):
    return kwargs["x"]


class TestSignatureStrategy:
    def test_types_defaults_and_forbidden_extras(self):
        model = generate_params_model(typed, "X")
        assert (model.__name__, model.__module__) == ("XParams", "vexa_core.schema.schema_generator")
        assert issubclass(model, BaseModel) and model.__bases__ == (BaseModel,)
        from typing import Any

        assert [(n, f.annotation, f.is_required()) for n, f in model.model_fields.items()] == [
            ("a", int, True), ("b", Any, False)]
        assert model.model_fields["b"].default == 3
        assert model.model_config["extra"] == "forbid"
        assert model.model_config["arbitrary_types_allowed"] is True
        with pytest.raises(ValidationError):
            model(a=1, c=2)
        with pytest.raises(ValidationError):
            model()

    def test_var_keyword_allows_extras(self):
        model = generate_params_model(with_var_keyword, "Y")
        assert list(model.model_fields) == ["a"]
        assert model.model_config["extra"] == "allow"
        assert model(a=1, z=2).model_dump() == {"a": 1, "z": 2}

    def test_var_positional_is_skipped(self):
        model = generate_params_model(only_var_positional, "Z")
        assert model.model_fields == {}
        assert model.model_config["extra"] == "forbid"

    def test_keyword_only_and_none_default(self):
        model = generate_params_model(keyword_only, "K")
        assert model.model_fields["a"].annotation is str
        assert model.model_fields["b"].default is None

    def test_unresolvable_hints_make_every_field_any(self):
        from typing import Any

        model = generate_params_model(forward_reference, "F")
        assert [f.annotation for f in model.model_fields.values()] == [Any, Any]

    def test_arbitrary_class_annotation(self):
        class Thing:
            pass

        async def method(self, thing: Thing):
            return thing

        model = generate_params_model(method, "T")
        value = Thing()
        assert model(thing=value).thing is value

    def test_refused_field_name_propagates(self):
        async def method(self, model_dump: int):
            return None

        with pytest.raises(ValueError, match="model_dump"):
            generate_params_model(method, "Bad")

    def test_uninspectable_method_propagates(self):
        with pytest.raises((TypeError, ValueError)):
            generate_params_model(object(), "Bad")


class TestAnalyzerStrategy:
    def test_required_and_optional_from_source(self):
        from typing import Any

        model = generate_params_model(legacy, "L")
        assert (model.__name__, model.__module__) == ("LParams", "vexa_core.schema.schema_generator")
        assert list(model.model_fields) == ["a", "b"]
        # "a" is read by subscript and with get: it ends optional, in its first place.
        assert all(f.annotation is Any for f in model.model_fields.values())
        assert model.model_fields["a"].default is None and model.model_fields["b"].default is None
        assert model.model_config["extra"] == "allow"

    def test_var_keyword_alone(self):
        model = generate_params_model(legacy_without_self, "N")
        assert list(model.model_fields) == ["x"]
        assert model.model_fields["x"].is_required()

    def test_unreadable_source_gives_open_model(self):
        namespace = {}
        exec("async def made(self, **kwargs):\n    return kwargs['a']\n", namespace)
        model = generate_params_model(namespace["made"], "M")
        assert (model.__name__, model.__module__) == ("MParams", "vexa_core.schema.schema_generator")
        assert model.model_fields == {}
        assert model(anything=1).model_dump() == {"anything": 1}
