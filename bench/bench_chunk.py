"""Building a chunk and rendering it as context text, against the same model and rendering in plain Python."""

from __future__ import annotations

import json
import string
from typing import Annotated, Any, ClassVar, Self
from uuid import uuid4

from harness import compare
from pydantic import BaseModel, Field, PrivateAttr, model_validator

from vexa_core.schema.chunk import Chunk
from vexa_core.schema.context_config import ContextConfig


class PyContextConfig(BaseModel):
    fields: list[str] = Field(default_factory=lambda: ["metadata"])
    metadata_keys: list[str] | None = None
    template: str = "{context_json}"
    _template_keys: set[str] = PrivateAttr(default_factory=set)
    _template_placeholders: ClassVar[frozenset[str]] = frozenset({"context_json", "metadata_json"})

    @model_validator(mode="after")
    def _validate_context_config(self) -> Self:
        if self.metadata_keys and "metadata" not in self.fields:
            raise ValueError("metadata_keys can only be set when fields includes 'metadata'")
        reserved = set(self.fields) & self._template_placeholders
        if reserved:
            raise ValueError(f"Reserved context field name(s): {', '.join(sorted(reserved))}.")
        try:
            parsed = list(string.Formatter().parse(self.template))
        except (ValueError, KeyError) as exc:
            raise ValueError(f"Invalid template syntax: {exc}") from exc
        self._template_keys = {name for _, name, _, _ in parsed if name is not None}
        allowed = self._template_placeholders | set(self.fields)
        unknown = self._template_keys - allowed
        if unknown:
            raise ValueError(
                f"Unknown template placeholder(s): {', '.join(sorted(unknown))}. "
                f"Supported: {', '.join(sorted(allowed))}"
            )
        if "context_json" in self._template_keys and not self.fields:
            raise ValueError("context_json is present in template but fields is empty.")
        if "metadata_json" in self._template_keys and "metadata" not in self.fields:
            raise ValueError("metadata_json is present in template but metadata is not set in fields.")
        return self

    def render(self, data: dict[str, Any]) -> str | None:
        values = self._get_selected_fields(data)
        if not values:
            return None
        filling = {key: values.get(key, "") for key in self._template_keys if key not in self._template_placeholders}
        if "context_json" in self._template_keys:
            filling["context_json"] = self._safe_json_dumps(values)
        if "metadata_json" in self._template_keys:
            filling["metadata_json"] = self._safe_json_dumps(values.get("metadata", {}))
        return self.template.format(**filling)

    def _get_selected_fields(self, data: dict[str, Any]) -> dict[str, Any]:
        selected: dict[str, Any] = {}
        for name in self.fields:
            if name == "metadata":
                selected["metadata"] = self._get_metadata_context(data) or {}
            elif name in data:
                selected[name] = data[name]
        return selected

    def _get_metadata_context(self, data: dict[str, Any]) -> dict[str, Any]:
        if "metadata" not in self.fields:
            return {}
        metadata = data.get("metadata", {})
        if not self.metadata_keys:
            return dict(metadata)
        return {key: metadata[key] for key in self.metadata_keys if key in metadata}

    def _safe_json_dumps(self, data: dict[str, Any]) -> str:
        try:
            return json.dumps(data, ensure_ascii=False, indent=2)
        except (TypeError, ValueError) as exc:
            raise TypeError("Context payload must be JSON serializable.") from exc


Content = Annotated[str, Field(min_length=1)] | Annotated[bytes, Field(min_length=1)]
_DEFAULT = PyContextConfig(fields=["content", "additional_context"], template="<context>{context_json}</context>")


class PyChunk(BaseModel, arbitrary_types_allowed=True):
    id: str = Field(default_factory=lambda: str(uuid4()))
    content: Content | None
    additional_context: list[Content] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None

    def to_context(self, config: PyContextConfig | None = None) -> str:
        config = config or _DEFAULT
        data: dict[str, Any] = {}
        for name in ("id", "metadata", "score"):
            if name in config.fields:
                data[name] = getattr(self, name)
        if "content" in config.fields:
            data["content"] = self._render_context_content(self.content)
        if "additional_context" in config.fields:
            data["additional_context"] = [self._render_context_content(item) for item in self.additional_context]
        return config.render(data) or ""

    @staticmethod
    def _render_context_content(content: Content | None) -> str:
        if content is None:
            return ""
        if isinstance(content, bytes):
            return "[Binary content]"
        return content


KWARGS = dict(
    content="The quick brown fox jumps over the lazy dog",
    additional_context=["first note", b"\x00\x01", "second note"],
    metadata={"source": "doc.pdf", "page": 3},
    score=0.5,
)


def run():
    assert Chunk(**KWARGS).to_context() == PyChunk(**KWARGS).to_context()
    native, baseline = Chunk(**KWARGS), PyChunk(**KWARGS)
    config = ContextConfig(fields=["id", "content", "score"], template="{id}: {content} ({score})")
    py_config = PyContextConfig(fields=["id", "content", "score"], template="{id}: {content} ({score})")
    return [
        compare("Chunk(...) then to_context() with the default configuration",
                lambda: Chunk(**KWARGS).to_context(), lambda: PyChunk(**KWARGS).to_context(),
                number=20000, target=1.0),
        compare("to_context() of a built chunk with the default configuration",
                native.to_context, baseline.to_context, number=20000, target=1.0),
        compare("to_context() of a built chunk through direct placeholders",
                lambda: native.to_context(config), lambda: baseline.to_context(py_config), number=50000, target=1.0),
    ]
