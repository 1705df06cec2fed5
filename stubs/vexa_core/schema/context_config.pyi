from typing import Any

from pydantic import BaseModel

class ContextConfig(BaseModel):
    fields: list[str] = ...
    metadata_keys: list[str] | None = None
    template: str = "{context_json}"
    def render(self, data: dict[str, Any]) -> str | None: ...
