import hashlib
import json
import pickle

import pydantic
import pytest

from vexa_core.schema.multimodal import Media, MediaContentType, MediaType
from vexa_core.schema.multimodal import media as media_module


def expected_id(media_type, content):
    return f"{media_type}_{hashlib.sha256(content.encode('utf-8')).hexdigest()[:16]}"


class TestEnumerations:
    def test_members(self):
        assert [m.name for m in MediaType] == ["AUDIO", "IMAGE", "VIDEO", "YOUTUBE"]
        assert [m.value for m in MediaContentType] == ["base64", "object_storage_key", "url"]
        assert MediaType("image") is MediaType.IMAGE and MediaType["VIDEO"] == "video"
        assert MediaType.__module__ == "vexa_core.schema.multimodal.media"
        assert pickle.loads(pickle.dumps(MediaType.AUDIO)) is MediaType.AUDIO


class TestMedia:
    @pytest.mark.parametrize(
        "media_type, content",
        [
            ("image", "https://example.com/a.png"),
            ("video", "https://example.com/a.png"),
            ("audio", ""),
            ("youtube", "čaj ☕"),
        ],
    )
    def test_media_id(self, media_type, content):
        media = Media(media_type=media_type, media_content=content, media_content_type="url")
        assert media.media_id == expected_id(media_type, content)
        assert len(media.media_id) == len(media_type) + 17

    def test_id_ignores_content_form_and_extras(self):
        a = Media(media_type="image", media_content="k", media_content_type="url")
        b = Media(media_type=MediaType.IMAGE, media_content="k", media_content_type="object_storage_key", width=3)
        assert a.media_id == b.media_id

    def test_id_follows_assignment(self):
        media = Media(media_type="image", media_content="a", media_content_type="url")
        media.media_content = "b"
        assert media.media_id == expected_id("image", "b")

    @pytest.mark.parametrize(
        "fields, loc",
        [
            ({"media_type": "Image"}, ("media_type",)),
            ({"media_type": "IMAGE"}, ("media_type",)),
            ({"media_content_type": "URL"}, ("media_content_type",)),
            ({"media_content": 1}, ("media_content",)),
        ],
    )
    def test_invalid(self, fields, loc):
        data = {"media_type": "image", "media_content": "x", "media_content_type": "url", **fields}
        with pytest.raises(pydantic.ValidationError) as info:
            Media.model_validate(data)
        assert [e["loc"] for e in info.value.errors()] == [loc]

    def test_missing_fields_listed(self):
        with pytest.raises(pydantic.ValidationError) as info:
            Media()
        assert [e["loc"] for e in info.value.errors()] == [("media_type",), ("media_content",), ("media_content_type",)]

    def test_extra_keys_dumped(self):
        media = Media(media_type="image", media_content="x", media_content_type="url", caption="c", width=3)
        assert media.model_dump(mode="json") == {
            "media_type": "image", "media_content": "x", "media_content_type": "url",
            "caption": "c", "width": 3, "media_id": expected_id("image", "x"),
        }

    def test_dump_round_trip_writes_one_media_id(self):
        media = Media(media_type="image", media_content="x", media_content_type="url", caption="c")
        again = Media.model_validate(media.model_dump())
        assert again.model_dump_json() == media.model_dump_json()
        assert again.model_dump_json().count('"media_id"') == 1
        assert Media.model_validate_json(media.model_dump_json()).model_dump_json() == media.model_dump_json()
        assert Media(**media.model_dump()).model_dump_json() == media.model_dump_json()

    def test_incoming_media_id_is_not_the_identifier(self):
        data = {"media_type": "image", "media_content": "x", "media_content_type": "url", "media_id": "forged"}
        media = Media.model_validate(data)
        assert media.media_id == expected_id("image", "x")
        assert json.loads(media.model_dump_json())["media_id"] == expected_id("image", "x")
        assert data["media_id"] == "forged"
        assert media.model_extra == {}

    def test_record_passes_unchanged(self):
        media = Media(media_type="audio", media_content="x", media_content_type="base64")
        assert Media.model_validate(media) is media

    def test_json_schema(self):
        validation = Media.model_json_schema()
        serialization = Media.model_json_schema(mode="serialization")
        assert "media_id" not in validation["properties"]
        assert serialization["properties"]["media_id"]["readOnly"] is True
        assert serialization["properties"]["media_id"]["description"] == Media.media_id.__doc__
        assert validation["additionalProperties"] is True

    def test_identity_and_pickle(self):
        media = Media(media_type="audio", media_content="x", media_content_type="base64", note="n")
        assert pickle.loads(pickle.dumps(media)) == media
        assert Media.__module__ == "vexa_core.schema.multimodal.media"
        assert media_module.Media is Media


def test_media_id_of_text_with_a_lone_surrogate():
    from vexa_core.schema.multimodal import Media

    media = Media(media_type="image", media_content="a\ud800b", media_content_type="url")
    digest = __import__("hashlib").sha256("a\ud800b".encode("utf-8", "surrogatepass")).hexdigest()[:16]
    assert media.media_id == f"image_{digest}"
    assert media.model_dump()["media_id"] == media.media_id
    plain = Media(media_type="image", media_content="héllo", media_content_type="url")
    assert plain.media_id == "image_" + __import__("hashlib").sha256("héllo".encode()).hexdigest()[:16]
