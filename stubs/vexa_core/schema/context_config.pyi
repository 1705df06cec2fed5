from typing import Any

from pydantic import BaseModel, Field

class ContextConfig(BaseModel):
    fields: list[str] = Field(default_factory=lambda: ["metadata"])
    metadata_keys: list[str] | None = None
    template: str = "{context_json}"
    def render(self, data: dict[str, Any]) -> str | None: ...
