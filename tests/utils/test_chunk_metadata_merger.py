import warnings

import pytest

from vexa_core.utils import mergers
from vexa_core.utils.chunk_metadata_merger import ChunkMetadataMerger

A = {"previous_chunk": "c0", "next_chunk": "c2", "page": 1, "lang": "en"}
B = {"previous_chunk": "c1", "next_chunk": "c3", "page": 2}
CONSTRUCTOR_DETAILS = "Use vexa_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead."


def last(values):
    return values[-1]


def quiet(action):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return action()


class TestMerge:
    @pytest.mark.parametrize("settings, metadatas, expected", [
        ({}, [A, B], {"previous_chunk": "c0", "next_chunk": "c3", "page": 1}),
        ({}, [], {}),
        ({}, None, {}),
        ({}, [A], A),
        ({}, [B, A], {"previous_chunk": "c1", "next_chunk": "c2", "page": 2}),
        ({"retained_keys": {"page"}}, [A, B], {"page": 1}),
        ({"retained_keys": set()}, [A, B], {"previous_chunk": "c0", "next_chunk": "c3", "page": 1}),
        ({"merger_func_map": {"page": last}}, [A, B], {"previous_chunk": "c0", "next_chunk": "c2", "page": 2}),
        ({"merger_func_map": {}}, [A, B], {"previous_chunk": "c0", "next_chunk": "c3", "page": 1}),
        ({"default_merger_func": mergers.pick_last}, [A, B], {"previous_chunk": "c0", "next_chunk": "c3", "page": 2}),
        ({"merger_func_map": {"absent": last}}, [A], A),
    ])
    def test_table(self, settings, metadatas, expected):
        merger = quiet(lambda: ChunkMetadataMerger(**settings))
        assert quiet(lambda: merger.merge(metadatas)) == expected

    def test_missing_retained_key(self):
        seen = []
        merger = quiet(lambda: ChunkMetadataMerger(default_merger_func=seen.append, retained_keys={"lang"}))
        with pytest.raises(ValueError) as info:
            merger.merge([A, B])
        assert str(info.value) == "The following keys are missing in the metadata: {'lang'}"
        assert seen == []

    def test_get_retained_keys(self):
        keys = {"page"}
        merger = quiet(lambda: ChunkMetadataMerger(retained_keys=keys))
        assert merger._get_retained_keys([A, B]) is keys
        plain = quiet(ChunkMetadataMerger)
        assert plain._get_retained_keys([A, B]) == {"previous_chunk", "next_chunk", "page"}
        with pytest.raises(TypeError):
            plain._get_retained_keys([])
        with pytest.raises(TypeError):
            quiet(lambda: ChunkMetadataMerger(retained_keys=["page"]))._get_retained_keys([A])

    def test_merger_sees_values_in_order_and_result_is_stored(self):
        seen = []

        def record(values):
            seen.append(list(values))
            return None

        merger = quiet(lambda: ChunkMetadataMerger({"page": record}, record, {"page", "next_chunk"}))
        assert merger.merge([B, A]) == {"page": None, "next_chunk": None}
        assert sorted(seen, key=str) == [["c3", "c2"], [2, 1]]

    def test_configuration_is_kept_not_copied(self):
        mapping, keys = {"page": last}, {"page"}
        merger = quiet(lambda: ChunkMetadataMerger(mapping, retained_keys=keys))
        assert merger.merger_map is mapping and merger.retained_keys is keys
        mapping["page"] = lambda values: "changed"
        keys.add("next_chunk")
        assert quiet(lambda: merger.merge([A, B])) == {"page": "changed", "next_chunk": "c2"}
        first, second = quiet(ChunkMetadataMerger), quiet(ChunkMetadataMerger)
        assert first.merger_map == {"previous_chunk": mergers.pick_first, "next_chunk": mergers.pick_last}
        assert first.merger_map is not second.merger_map
        assert first.default_merger is mergers.pick_first and first.retained_keys is None

    def test_subclass_override_of_retained_keys(self):
        class OnlyPage(ChunkMetadataMerger):
            def _get_retained_keys(self, metadatas):
                return ["page"]

        assert quiet(lambda: OnlyPage().merge([A, B])) == {"page": 1}


class TestWarnings:
    def test_counts(self):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            merger = ChunkMetadataMerger()
            assert [str(w.message) for w in record] == [
                f"__init__ is deprecated as of 0.5.0 and will be removed in 0.6.0. {CONSTRUCTOR_DETAILS}"]
            assert record[0].filename == __file__
            merger.merge([A, B])
            assert len(record) == 4
            merger.merge([])
            assert len(record) == 4

    def test_warning_as_error_stops_construction(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                ChunkMetadataMerger()
