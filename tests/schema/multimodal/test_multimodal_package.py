import subprocess
import sys

import vexa_core.schema.multimodal as multimodal
from vexa_core.schema.multimodal import audio_transcript, media, video_caption


class TestSurface:
    def test_all(self):
        assert multimodal.__all__ == [
            "AudioTranscript", "Keyframe", "Media", "MediaContentType", "MediaType",
            "VideoCaptionMetadata", "VideoSegment",
        ]

    def test_same_objects(self):
        assert multimodal.AudioTranscript is audio_transcript.AudioTranscript
        assert multimodal.Media is media.Media and multimodal.MediaType is media.MediaType
        assert multimodal.Keyframe is video_caption.Keyframe
        assert video_caption.AudioTranscript is audio_transcript.AudioTranscript

    def test_star_import(self):
        namespace = {}
        exec("from vexa_core.schema.multimodal import *", namespace)
        assert sorted(k for k in namespace if not k.startswith("__")) == sorted(multimodal.__all__)

    def test_importing_a_record_module_loads_all_three(self):
        code = (
            "import sys, vexa_core.schema.multimodal.media\n"
            "print(sorted(n for n in sys.modules if n.startswith('vexa_core.schema.multimodal.')))"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        loaded = sorted(f"vexa_core.schema.multimodal.{n}" for n in ("audio_transcript", "media", "video_caption"))
        assert out.strip() == str(loaded)
