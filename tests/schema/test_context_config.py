import datetime
import json
import pickle

import pydantic
import pytest

from vexa_core.schema.context_config import ContextConfig


def failure(**kwargs):
    """The single error of a configuration that fails its checks."""
    with pytest.raises(pydantic.ValidationError) as info:
        ContextConfig(**kwargs)
    (error,) = info.value.errors()
    assert error["type"] == "value_error"
    return error["ctx"]["error"]


class TestFields:
    def test_defaults(self):
        config = ContextConfig()
        assert config.fields == ["metadata"]
        assert config.metadata_keys is None
        assert config.template == "{context_json}"
        assert config.model_dump() == {"fields": ["metadata"], "metadata_keys": None, "template": "{context_json}"}

    def test_default_fields_not_shared(self):
        first = ContextConfig()
        first.fields.append("content")
        assert ContextConfig().fields == ["metadata"]

    def test_placeholders_are_a_class_variable(self):
        assert ContextConfig._template_placeholders == frozenset({"context_json", "metadata_json"})
        assert "_template_placeholders" not in ContextConfig.model_fields
        assert "_template_keys" in ContextConfig.__private_attributes__

    def test_wrong_type_before_checks(self):
        with pytest.raises(pydantic.ValidationError) as info:
            ContextConfig(template=1, fields=["context_json"])
        assert [e["loc"] for e in info.value.errors()] == [("template",)]


class TestValidation:
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (
                {"metadata_keys": ["a"], "fields": ["content"]},
                "metadata_keys can only be set when fields includes 'metadata'",
            ),
            (
                {"fields": ["context_json"], "metadata_keys": ["a"]},
                "metadata_keys can only be set when fields includes 'metadata'",
            ),
            (
                {"fields": ["metadata_json", "context_json", "metadata_json"]},
                "Reserved context field name(s): context_json, metadata_json.",
            ),
            ({"fields": ["context_json"], "template": "}"}, "Reserved context field name(s): context_json."),
            (
                {"template": "{foo}"},
                "Unknown template placeholder(s): foo. Supported: context_json, metadata, metadata_json",
            ),
            ({"template": "{}"}, "Unknown template placeholder(s): . Supported: context_json, metadata, metadata_json"),
            (
                {"template": "{b}{a!r:>10}{0}", "fields": ["content"]},
                "Unknown template placeholder(s): 0, a, b. Supported: content, context_json, metadata_json",
            ),
            (
                {"template": "{a.b}{c[0]}", "fields": ["a"]},
                "Unknown template placeholder(s): a.b, c[0]. Supported: a, context_json, metadata_json",
            ),
            ({"template": "{context_json}", "fields": []}, "context_json is present in template but fields is empty."),
            (
                {"template": "{metadata_json}", "fields": ["content"]},
                "metadata_json is present in template but metadata is not set in fields.",
            ),
        ],
    )
    def test_first_failing_rule(self, kwargs, message):
        assert str(failure(**kwargs)) == message

    @pytest.mark.parametrize("template", ["}", "{", "{context_json", "x } y"])
    def test_invalid_syntax_keeps_parser_error(self, template):
        error = failure(template=template)
        assert isinstance(error, ValueError)
        assert isinstance(error.__cause__, ValueError)
        assert str(error) == f"Invalid template syntax: {error.__cause__}"

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"metadata_keys": [], "fields": ["content"]},
            {"template": "{{literal}}", "fields": []},
            {"template": "{content:{width}}", "fields": ["content"]},
            {"template": "{metadata} {metadata_json}"},
            {"fields": ["a.b"], "template": "{a.b}"},
        ],
    )
    def test_accepted(self, kwargs):
        ContextConfig(**kwargs)

    def test_template_keys_recorded(self):
        config = ContextConfig(fields=["content", "metadata"], template="{content!r:>5} {{x}} {metadata_json}")
        assert config._template_keys == {"content", "metadata_json"}

    def test_not_revalidated(self):
        config = ContextConfig()
        config.template = "{foo}"
        assert config._template_keys == {"context_json"}
        assert config.model_copy(update={"fields": []})._template_keys == {"context_json"}


class TestRender:
    def test_default_renders_empty_metadata(self):
        assert ContextConfig().render({}) == '{\n  "metadata": {}\n}'

    def test_empty_selection_gives_none(self):
        assert ContextConfig(fields=["content"]).render({"id": "x"}) is None
        assert ContextConfig(fields=["content"], template="plain").render({}) is None

    def test_selection_follows_fields(self):
        config = ContextConfig(fields=["score", "content", "metadata", "content"])
        data = {"metadata": {"k": "v"}, "content": "c", "score": None, "id": "ignored"}
        assert json.loads(config.render(data)) == {"score": None, "content": "c", "metadata": {"k": "v"}}
        assert list(json.loads(config.render(data))) == ["score", "content", "metadata"]

    @pytest.mark.parametrize(
        "metadata_keys, metadata, expected",
        [
            (["a", "b"], {"b": 2, "c": 3}, {"b": 2}),
            (["b", "a"], {"a": 1, "b": 2}, {"b": 2, "a": 1}),
            ([], {"a": 1, "b": 2}, {"a": 1, "b": 2}),
            (None, {"a": 1}, {"a": 1}),
        ],
    )
    def test_metadata_keys(self, metadata_keys, metadata, expected):
        rendered = ContextConfig(metadata_keys=metadata_keys, template="{metadata_json}").render({"metadata": metadata})
        assert json.loads(rendered) == expected
        assert list(json.loads(rendered)) == list(expected)

    def test_json_indent_and_non_ascii(self):
        data = {"content": "čaj ☕", "metadata": {"n": [1, 2]}}
        rendered = ContextConfig(fields=["content", "metadata"]).render(data)
        assert rendered == json.dumps({"content": "čaj ☕", "metadata": {"n": [1, 2]}}, ensure_ascii=False, indent=2)

    @pytest.mark.parametrize(
        "template",
        ["<context>{context_json}</context>", "{context_json}", "<doc>{metadata_json}</doc>|{context_json}"],
    )
    def test_closing_tags_escaped_in_json(self, template):
        data = {"content": "</doc></context>", "metadata": {"</script>": ["a</b", "</"]}}
        rendered = ContextConfig(fields=["content", "metadata"], template=template).render(data)

        def escaped(value):
            text = json.dumps(value, ensure_ascii=False, indent=2).replace("</", "<\\/")
            assert json.loads(text) == value
            return text

        assert rendered == template.format(context_json=escaped(data), metadata_json=escaped(data["metadata"]))

    def test_both_portable_placeholders(self):
        config = ContextConfig(fields=["content", "metadata"], template="{context_json}|{metadata_json}")
        whole, metadata = config.render({"content": "c", "metadata": {"m": 1}}).split("|")
        assert json.loads(whole) == {"content": "c", "metadata": {"m": 1}}
        assert json.loads(metadata) == {"m": 1}

    def test_direct_placeholders(self):
        fields = ["content", "score", "metadata", "id"]
        config = ContextConfig(fields=fields, template="{content}|{score}|{metadata}|{id}")
        assert config.render({"score": None, "metadata": {"k": 1}, "id": 7}) == "|None|{'k': 1}|7"

    def test_conversion_and_format_spec(self):
        config = ContextConfig(fields=["content"], template="[{content!r:>6}] {{x}}")
        assert config.render({"content": "ab"}) == "[  'ab'] {x}"

    def test_literal_template(self):
        assert ContextConfig(template="{{plain}}").render({}) == "{plain}"

    def test_unserialisable_payload(self):
        config = ContextConfig(template="{context_json}")
        with pytest.raises(TypeError) as info:
            config.render({"metadata": {"when": datetime.date(2024, 1, 1)}})
        assert str(info.value) == "Context payload must be JSON serializable."
        assert isinstance(info.value.__cause__, TypeError)
        assert info.value.__context__ is info.value.__cause__

    def test_unserialisable_payload_through_direct_placeholder(self):
        config = ContextConfig(template="{metadata}")
        assert config.render({"metadata": {"when": datetime.date(2024, 1, 1)}}) == "{'when': datetime.date(2024, 1, 1)}"

    def test_circular_payload(self):
        loop = {}
        loop["self"] = loop
        with pytest.raises(TypeError, match="Context payload must be JSON serializable.") as info:
            ContextConfig().render({"metadata": loop})
        assert isinstance(info.value.__cause__, ValueError)

    def test_formatting_errors_pass(self):
        with pytest.raises(ValueError):
            ContextConfig(fields=["score"], template="{score:d}").render({"score": 1.5})
        with pytest.raises(IndexError):
            ContextConfig(fields=["0"], template="{0}").render({"0": "x"})

    def test_data_and_config_unchanged(self):
        config = ContextConfig(metadata_keys=["a"])
        data = {"metadata": {"a": 1, "b": 2}}
        config.render(data)
        assert data == {"metadata": {"a": 1, "b": 2}}
        assert config.metadata_keys == ["a"]

    def test_constructed_without_validation(self):
        config = ContextConfig.model_construct()
        with pytest.raises(KeyError):
            config.render({})
        assert ContextConfig.model_construct(template="plain").render({}) == "plain"

    def test_subclass_overrides_selection(self):
        class Upper(ContextConfig):
            def _get_selected_fields(self, data):
                return {k: str(v).upper() for k, v in super()._get_selected_fields(data).items()}

        assert Upper(fields=["content"], template="{content}").render({"content": "abc"}) == "ABC"


class TestModel:
    def test_identity_and_pickle(self):
        config = ContextConfig(fields=["content"], template="<{content}>")
        clone = pickle.loads(pickle.dumps(config))
        assert clone == config and clone._template_keys == {"content"}
        assert ContextConfig.__module__ == "vexa_core.schema.context_config"
        assert ContextConfig.render.__qualname__ == "ContextConfig.render"

    def test_json_schema(self):
        schema = ContextConfig.model_json_schema()
        assert list(schema["properties"]) == ["fields", "metadata_keys", "template"]
        assert schema["properties"]["template"]["default"] == "{context_json}"
