from enum import StrEnum
from typing import Any

from pydantic import BaseModel

class MediaType(StrEnum):
    AUDIO = "audio"
    IMAGE = "image"
    VIDEO = "video"
    YOUTUBE = "youtube"

class MediaContentType(StrEnum):
    BASE64 = "base64"
    OBJECT_STORAGE_KEY = "object_storage_key"
    URL = "url"

class Media(BaseModel):
    media_type: MediaType
    media_content: str
    media_content_type: MediaContentType
    # Extra keys are accepted and kept on the record.
    def __init__(
        self, *, media_type: MediaType, media_content: str, media_content_type: MediaContentType, **extra: Any
    ) -> None: ...
    @property
    def media_id(self) -> str: ...
