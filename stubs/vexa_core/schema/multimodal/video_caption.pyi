from typing import Any, Self

from pydantic import BaseModel, Field
from vexa_core.schema.multimodal.audio_transcript import AudioTranscript

class Keyframe(BaseModel):
    time_offset: float
    caption: str | None = None
    # Extra keys are accepted and kept on the record.
    def __init__(self, *, time_offset: float, caption: str | None = None, **extra: Any) -> None: ...

class VideoSegment(BaseModel):
    start_time: float | None = None
    end_time: float | None = None
    transcripts: list[AudioTranscript] = Field(default_factory=list)
    segment_caption: list[str] = Field(default_factory=list)
    keyframes: list[Keyframe] = Field(default_factory=list)
    # Extra keys are accepted and kept on the record.
    def __init__(
        self,
        *,
        start_time: float | None = None,
        end_time: float | None = None,
        transcripts: list[AudioTranscript] = ...,
        segment_caption: list[str] = ...,
        keyframes: list[Keyframe] = ...,
        **extra: Any,
    ) -> None: ...
    def ensure_keyframes(self) -> Self: ...
    def ensure_transcripts(self) -> Self: ...
    def ensure_caption(self) -> Self: ...

class VideoCaptionMetadata(BaseModel):
    video_summary: str
    segments: list[VideoSegment] = Field(default_factory=list)
    def ensure_segment_end_time_greater_than_start_time(self) -> Self: ...
