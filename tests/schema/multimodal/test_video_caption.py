import pickle

import pydantic
import pytest

from vexa_core.schema.multimodal import AudioTranscript, Keyframe, VideoCaptionMetadata, VideoSegment


def transcript(start, end, text="t"):
    return {"text": text, "start_time": start, "end_time": end}


def times(metadata):
    return [(s.start_time, s.end_time) for s in metadata.segments]


class TestKeyframesAndTranscripts:
    def test_negative_offsets_dropped(self):
        segment = VideoSegment(keyframes=[{"time_offset": -0.5}, {"time_offset": 0}, {"time_offset": 2.5}])
        assert [k.time_offset for k in segment.keyframes] == [0, 2.5]

    def test_impossible_transcripts_dropped(self):
        segment = VideoSegment(transcripts=[transcript(0, 0, "a"), transcript(1, 0.5, "b"), transcript(-1, 2, "c"),
                                            transcript(2, -3, "d"), transcript(2, 3, "e")])
        assert [t.text for t in segment.transcripts] == ["a", "e"]

    def test_records_alone_keep_impossible_times(self):
        assert AudioTranscript(text="x", start_time=-1, end_time=-2).end_time == -2
        assert Keyframe(time_offset=-1).time_offset == -1


class TestCaption:
    @pytest.mark.parametrize(
        "segment, caption",
        [
            ({"segment_caption": ["given"], "keyframes": [{"time_offset": 1, "caption": "k"}]}, ["given"]),
            ({"segment_caption": [""], "transcripts": [transcript(0, 1, "t")]}, [""]),
            ({"keyframes": [{"time_offset": 1}, {"time_offset": 2, "caption": ""}, {"time_offset": 3, "caption": "k"}],
              "transcripts": [transcript(0, 1, "t")]}, ["k"]),
            (
                {"keyframes": [{"time_offset": 1}], "transcripts": [transcript(0, 1, "word"), transcript(1, 2, "")]},
                ["word", ""],
            ),
            (
                {"keyframes": [{"time_offset": -1, "caption": "dropped"}], "transcripts": [transcript(2, 1, "lost")]},
                [],
            ),
            (
                {"keyframes": [{"time_offset": -1, "caption": "dropped"}], "transcripts": [transcript(0, 1, "kept")]},
                ["kept"],
            ),
            ({}, []),
        ],
    )
    def test_fallback(self, segment, caption):
        assert VideoSegment.model_validate(segment).segment_caption == caption


class TestSegmentTimes:
    @pytest.mark.parametrize(
        "segments, expected",
        [
            ([(0, None), (10, 20)], [(0, 9), (10, 20)]),
            ([(5, 5), (6, 8)], [(None, None), (6, 8)]),
            ([(5, 3), (6.5, 9)], [(5, 5.5), (6.5, 9)]),
            ([(1, 2), (3, None)], [(1, 2), (None, None)]),
            ([(1, 2), (3, 3)], [(1, 2), (None, None)]),
            ([(None, 4), (10, 20)], [(None, None), (10, 20)]),
            ([(10, None), (5, 6)], [(None, None), (5, 6)]),
            ([(0, 50), (10, 20)], [(0, 50), (10, 20)]),
            ([(0, None), (None, None), (10, 12)], [(None, None), (None, None), (10, 12)]),
            ([(0, None), (5, None), (10, 12)], [(0, 4), (5, 9), (10, 12)]),
        ],
    )
    def test_repairs(self, segments, expected):
        metadata = VideoCaptionMetadata(
            video_summary="s", segments=[{"start_time": s, "end_time": e} for s, e in segments]
        )
        assert times(metadata) == expected

    def test_repair_stored_as_computed(self):
        segments = [{"start_time": 0, "end_time": None}, {"start_time": 10}]
        metadata = VideoCaptionMetadata(video_summary="s", segments=segments)
        assert metadata.segments[0].end_time == 9 and type(metadata.segments[0].end_time) is float

    def test_empty(self):
        assert VideoCaptionMetadata(video_summary="s").segments == []
        with pytest.raises(pydantic.ValidationError):
            VideoCaptionMetadata(segments=[])


class TestModels:
    def test_extra_keys(self):
        metadata = VideoCaptionMetadata.model_validate({
            "video_summary": "s", "source": "dropped",
            "segments": [{"scene": 3, "keyframes": [{"time_offset": 1, "frame": 7}],
                          "transcripts": [{"text": "t", "start_time": 0, "end_time": 1, "speaker": "dropped"}]}],
        })
        dumped = metadata.model_dump()
        assert "source" not in dumped
        assert dumped["segments"][0]["scene"] == 3
        assert dumped["segments"][0]["keyframes"][0]["frame"] == 7
        assert "speaker" not in dumped["segments"][0]["transcripts"][0]

    def test_defaults_not_shared(self):
        first = VideoSegment()
        first.segment_caption.append("x")
        assert VideoSegment().segment_caption == []

    def test_required_fields(self):
        with pytest.raises(pydantic.ValidationError) as info:
            VideoSegment(transcripts=[{"text": "t"}], keyframes=[{}])
        assert sorted(e["loc"] for e in info.value.errors()) == [
            ("keyframes", 0, "time_offset"), ("transcripts", 0, "end_time"), ("transcripts", 0, "start_time"),
        ]

    def test_validator_order(self):
        decorators = VideoSegment.__pydantic_decorators__.model_validators
        assert list(decorators) == ["ensure_keyframes", "ensure_transcripts", "ensure_caption"]
        assert all(d.info.mode == "after" for d in decorators.values())

    def test_json_round_trip_and_pickle(self):
        segments = [{"start_time": 0, "end_time": 1, "segment_caption": ["c"]}]
        metadata = VideoCaptionMetadata(video_summary="s", segments=segments)
        assert VideoCaptionMetadata.model_validate_json(metadata.model_dump_json()) == metadata
        assert pickle.loads(pickle.dumps(metadata)) == metadata

    def test_identity(self):
        assert VideoSegment.__module__ == "vexa_core.schema.multimodal.video_caption"
        assert AudioTranscript.__module__ == "vexa_core.schema.multimodal.audio_transcript"
        assert list(AudioTranscript.model_fields) == ["text", "start_time", "end_time", "lang_id"]
        assert list(VideoSegment.model_fields) == [
            "start_time", "end_time", "transcripts", "segment_caption", "keyframes",
        ]
        assert VideoCaptionMetadata.model_json_schema()["description"] == VideoCaptionMetadata.__doc__
