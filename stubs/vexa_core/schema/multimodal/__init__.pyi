from vexa_core.schema.multimodal.audio_transcript import AudioTranscript as AudioTranscript
from vexa_core.schema.multimodal.media import Media as Media
from vexa_core.schema.multimodal.media import MediaContentType as MediaContentType
from vexa_core.schema.multimodal.media import MediaType as MediaType
from vexa_core.schema.multimodal.video_caption import Keyframe as Keyframe
from vexa_core.schema.multimodal.video_caption import VideoCaptionMetadata as VideoCaptionMetadata
from vexa_core.schema.multimodal.video_caption import VideoSegment as VideoSegment

__all__ = [
    "AudioTranscript",
    "Keyframe",
    "Media",
    "MediaContentType",
    "MediaType",
    "VideoCaptionMetadata",
    "VideoSegment",
]
