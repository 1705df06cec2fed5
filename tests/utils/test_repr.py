import collections
import sys

import pytest
from conftest import outcome

from vexa_core.utils import repr as vrepr
from vexa_core.utils.repr import MAX_ITEMS_PREVIEW, MAX_PREVIEW_LENGTH, _TruncatedIterable, get_value_repr


class TestText:
    @pytest.mark.parametrize(
        "value, expected",
        [
            ("", ""),
            ("a" * 25, "a" * 25),
            ("a" * 26, "a" * 25 + "..."),
            ("abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxy..."),
            ("é" * 30, "é" * 25 + "..."),
            ("😀" * 26, "😀" * 25 + "..."),
        ],
    )
    def test_cut(self, value, expected):
        assert get_value_repr(value) == expected

    def test_short_text_is_the_same_object(self):
        value = "short"
        assert get_value_repr(value) is value

    def test_limits(self):
        assert MAX_PREVIEW_LENGTH == 25 and MAX_ITEMS_PREVIEW == 3

    @pytest.mark.parametrize("limit", ["25", None, 25.0, 3, 0, -2, 10**30, True])
    @pytest.mark.parametrize("value", ["short", "x" * 40])
    def test_patched_limit_behaves_as_the_python_expression(self, monkeypatch, limit, value):
        def python_preview(text):
            return text[:limit] + "..." if len(text) > limit else text

        try:
            expected = python_preview(value)
        except TypeError as e:
            expected = e
        monkeypatch.setattr(vrepr, "MAX_PREVIEW_LENGTH", limit)
        if isinstance(expected, TypeError):
            with pytest.raises(TypeError) as info:
                get_value_repr(value)
            assert str(info.value) == str(expected)
        else:
            assert get_value_repr(value) == expected


class TestBinary:
    @pytest.mark.parametrize("value", [b"", b"xyz", bytes(10_000)])
    def test_bytes(self, value):
        assert get_value_repr(value) == "(Binary content)"

    def test_bytearray_unchanged(self):
        value = bytearray(b"xyz")
        assert get_value_repr(value) is value


class TestSequences:
    @pytest.mark.parametrize(
        "value, expected",
        [
            ([], "[]"),
            ([1], "[1]"),
            ((1, 2), "[1, 2]"),
            ([1, 2, 3], "[1, 2, 3]"),
            ([1, 2, 3, 4], "[1, ..., 4]"),
            (("a", "b", "c", "d", "e"), "['a', ..., 'e']"),
            (["x" * 40], "['" + "x" * 40 + "']"),
        ],
    )
    def test_preview(self, value, expected):
        preview = get_value_repr(value)
        assert isinstance(preview, _TruncatedIterable)
        assert repr(preview) == str(preview) == expected

    def test_items_copied(self):
        value = [1, 2]
        preview = get_value_repr(value)
        value.append(3)
        assert preview.items == [1, 2] and preview.max_items_preview == 3

    def test_direct_construction(self):
        assert repr(_TruncatedIterable([7], max_items_preview=0)) == "[7, ..., 7]"
        assert repr(_TruncatedIterable(iter(range(10)), 10)) == str(list(range(10)))
        with pytest.raises(TypeError):
            _TruncatedIterable(5)

    @pytest.mark.parametrize("count", [3, 4, 2**31, 2**31 + 2, 2**32, 2**32 + 2, sys.maxsize, sys.maxsize + 1])
    def test_items_past_32_bits(self, count):
        # Items of any length, in a value that holds no memory of that size.
        preview = _TruncatedIterable([])
        preview.items = range(count)

        def python_repr():
            items = preview.items
            if len(items) <= preview.max_items_preview:
                return str(items)
            return f"[{items[0]!r}, ..., {items[-1]!r}]"

        assert outcome(lambda: repr(preview)) == outcome(python_repr)

    def test_list_containing_itself(self):
        value = [1, 2, 3]
        value.append(value)
        assert repr(get_value_repr(value)) == f"[1, ..., {value!r}]"


class TestMappings:
    def test_every_level_previewed(self):
        value = {
            "text": "abcdefghijklmnopqrstuvwxyz0123",
            "data": b"xyz",
            "ids": [1, 2, 3, 4, 5],
            "nested": {"deep": {"bytes": b"", "n": 1.5}},
            "flags": (True, None),
        }
        assert str(get_value_repr(value)) == (
            "{'text': 'abcdefghijklmnopqrstuvwxy...', 'data': '(Binary content)', 'ids': [1, ..., 5], "
            "'nested': {'deep': {'bytes': '(Binary content)', 'n': 1.5}}, 'flags': [True, None]}"
        )

    def test_caller_mapping_untouched(self):
        value = collections.OrderedDict([("b", "y" * 30), (1, b"")])
        preview = get_value_repr(value)
        assert list(preview) == ["b", 1]
        assert value["b"] == "y" * 30 and preview is not value

    def test_mapping_containing_itself(self):
        value = {"a": "z" * 30}
        value["self"] = value
        value["inner"] = {"back": value}
        assert repr(get_value_repr(value)) == (
            "{'a': '" + "z" * 25 + "...', 'self': {...}, 'inner': {'back': {...}}}"
        )

    def test_shared_mapping_is_no_cycle(self):
        shared = {"k": 1}
        assert get_value_repr({"x": shared, "y": shared}) == {"x": {"k": 1}, "y": {"k": 1}}


class TestOtherValues:
    @pytest.mark.parametrize("value", [None, 3, 2.5, True, {1, 2}, object()])
    def test_unchanged(self, value):
        assert get_value_repr(value) is value

    def test_module_surface(self):
        assert vrepr.__doc__
        assert not hasattr(vrepr, "__all__")
        assert get_value_repr.__module__ == "vexa_core.utils.repr"
        assert _TruncatedIterable.__parameters__ == (vrepr.T,)
