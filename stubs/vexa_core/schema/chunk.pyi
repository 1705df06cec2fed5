from typing import Any, TypeAlias
from uuid import uuid4

from pydantic import BaseModel, Field
from vexa_core.schema.context_config import ContextConfig
from vexa_core.schema.multimodal.media import Media, MediaType

# One content item: non-empty text or non-empty bytes (validation rejects empty values).
Content: TypeAlias = str | bytes

class Chunk(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    content: Content | None
    additional_context: list[Content] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None
    def is_text(self) -> bool: ...
    def is_binary(self) -> bool: ...
    def to_context(self, config: ContextConfig | None = None) -> str: ...
    def get_media_metadata(self, media_type: MediaType | None = None) -> list[Media]: ...
