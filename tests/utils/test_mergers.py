import inspect
import random
import warnings

import pytest

from vexa_core.utils import mergers


def merge(values, **settings):
    return mergers._build_merge_overlapping_strings(**settings)(values)


class TestPickers:
    @pytest.mark.parametrize("values, first, last", [
        ([], None, None),
        (None, None, None),
        ([0, 1], 0, 1),
        ((7,), 7, 7),
        (["a", None], "a", None),
    ])
    def test_pick(self, values, first, last):
        assert mergers._pick_first(values) == first
        assert mergers._pick_last(values) == last

    def test_not_indexable(self):
        with pytest.raises(TypeError):
            mergers._pick_first({1, 2})


class TestConcatenate:
    @pytest.mark.parametrize("delimiter, values, expected", [
        ("-", [1, None, "a"], "1-None-a"),
        ("-", [], ""),
        ("-", ["a", "", "b"], "a--b"),
        (", ", ["x"], "x"),
    ])
    def test_join(self, delimiter, values, expected):
        assert mergers._concatenate(delimiter)(values) == expected

    def test_default_and_identity(self):
        first, second = mergers._concatenate(), mergers._concatenate()
        assert first is not second
        assert first(["a", "b"]) == "a-b"
        assert first.__name__ == "_concat_with_delimiter"
        assert first.__qualname__ == "_concatenate.<locals>._concat_with_delimiter"
        assert first.__module__ == "vexa_core.utils.mergers"

    def test_delimiter_not_text_fails_at_join(self):
        merger = mergers._concatenate(5)
        with pytest.raises(AttributeError):
            merger(["a"])


class TestCommonPrefix:
    @pytest.mark.parametrize("strings, expected", [
        (["Same", "Same"], ""),
        (["H\nSame", "H\nSame"], "H\nSame"),
        (["A\nB\n", "A\nB\nC"], "A\nB\n"),
        (["A\nB", "A\nB\nC"], "A\n"),
        (["A\r\nB", "A\r\nC"], "A\r\n"),
        (["A\rB", "A\rC"], ""),
        (["a\nb"], "a\nb"),
        (["abc"], ""),
        ([], ""),
        (["A\n", ""], ""),
        (["x\u2028y", "x\u2028y"], ""),
        (["p\nq\n", "p\nq\n", "p\nr\n"], "p\n"),
    ])
    def test_prefix(self, strings, expected):
        assert mergers._get_common_prefix(strings) == expected

    def test_lines_split_as_splitlines_splits_them(self):
        def reference(strings):
            lines_list = [s.splitlines(keepends=True) for s in strings]
            counts = [len(lines) for lines in lines_list]
            prefix = []
            for idx in range(min(counts)):
                line = lines_list[0][idx]
                if any(lines[idx] != line for lines in lines_list):
                    break
                if line.endswith("\n") or (all(idx == c - 1 for c in counts) and prefix):
                    prefix.append(line)
                else:
                    break
            return "".join(prefix)

        rng = random.Random(3)
        alphabet = ["a", "b", "\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f", "\x85",
                    "\u2028", "\u2029", "\t", "\u20ac"]
        for _ in range(3000):
            head = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))
            strings = [head + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 3)))
                       for _ in range(rng.randint(1, 3))]
            assert mergers._get_common_prefix(strings) == reference(strings), strings

    def test_any_iterable_of_texts(self):
        assert mergers._get_common_prefix(s for s in ["A\nx", "A\ny"]) == "A\n"
        assert mergers._get_common_prefix(iter([])) == ""

    def test_texts_only(self):
        with pytest.raises(TypeError):
            mergers._get_common_prefix(["a", 1])


class TestFindOverlap:
    @pytest.mark.parametrize("first, second, settings, expected", [
        ("Hello world", "world again", {}, "world"),
        ("abc", "xyz", {}, ""),
        ("abc", "abc", {}, "abc"),
        ("abcd", "cdxy", {"min_overlap": 3}, ""),
        ("abcd", "bcdx", {"max_window": 2}, ""),
        ("abcd", "cdxy", {"max_window": 0}, ""),
        ("abcd", "cdxy", {"min_overlap": 0}, "cd"),
        ("abcd", "cdxy", {"min_overlap": -4}, "cd"),
        ("abcd", "cdxy", {"max_window": -3}, ""),
        # Texts of different internal widths still compare by code points.
        ("\u20ac abc", "abc d", {}, "abc"),
        ("x\U0001f600", "\U0001f600y", {}, "\U0001f600"),
        ("x" * 300 + "y" * 250, "y" * 250 + "z", {}, "y" * 200),
    ])
    def test_overlap(self, first, second, settings, expected):
        assert mergers._find_overlap(first, second, **settings) == expected

    def test_setting_not_an_integer(self):
        with pytest.raises(TypeError):
            mergers._find_overlap("ab", "bc", max_window=2.5)


class TestOverlapMerging:
    @pytest.mark.parametrize("values, settings, expected", [
        ([], {}, ""),
        (["  hello  "], {}, "hello"),
        (["Title\nalpha beta", "Title\nbeta gamma"], {}, "Title\nalpha\nbeta gamma"),
        # Only the trailing copy of the overlap leaves the earlier text.
        (["ab-ab", "ab-c"], {}, "ab-\nab-c"),
        (["the cat sat on the", "the mat"], {}, "the cat sat on\nthe mat"),
        (["abcXYZabc", "abcdef"], {}, "abcXYZ\nabcdef"),
        (["abc", "abc"], {}, "abc"),
        (["x\ny", "x\ny"], {}, "x\ny"),
        (["T\n a", "T\n b"], {}, "T\na\nb"),
        (["one two", "two three", "three four"], {}, "one\ntwo\nthree four"),
        ([1, 12], {}, "12"),
        (["abcd", "cdxy"], {}, "ab\ncdxy"),
        (["abcd", "cdxy"], {"min_overlap": 3}, "abcd\ncdxy"),
        (["abcd", "bcdx"], {}, "a\nbcdx"),
        (["abcd", "bcdx"], {"max_window": 2}, "abcd\nbcdx"),
        (["abcd", "cdxy"], {"max_window": 0}, "abcd\ncdxy"),
        (["Title\nA", "Title\nB"], {"delimiter": "-"}, "Title-A-B"),
        (["a\nb\rc"], {"delimiter": "-"}, "a-b\rc"),
        (["x" * 300 + "y" * 250, "y" * 250 + "z"], {}, "x" * 300 + "y" * 50 + "\n" + "y" * 250 + "z"),
    ])
    def test_merge(self, values, settings, expected):
        assert merge(values, **settings) == expected

    def test_input_list_untouched(self):
        values = ["one two", "two three"]
        merge(values)
        assert values == ["one two", "two three"]

    def test_merger_identity(self):
        built = mergers._build_merge_overlapping_strings()
        assert built is not mergers._build_merge_overlapping_strings()
        assert built.__name__ == "_merge_overlapping_strings"
        assert str(inspect.signature(built)) == "(values: list[str]) -> str"

    def test_errors(self):
        with pytest.raises(TypeError):
            merge(5)
        with pytest.raises(AttributeError):
            merge(["a"], delimiter=None)
        # Settings are read at the first neighbour pair, so one value never trips over them.
        assert merge(["a"], min_overlap="x") == "a"
        with pytest.raises(TypeError):
            merge(["a", "b"], min_overlap="x")


# A text of 2**31 characters whose end overlaps the next text's start: its length passes through the seam.
LONG_TEXT_MERGE = """
from vexa_core.utils import mergers

result = mergers._build_merge_overlapping_strings()(["b" * 2**31, "b"])
expected = "b" * (2**31 - 1) + "\\n" + "b"
print(len(result) == len(expected), result == expected)
"""


class TestOverlapMergingPast32Bits:
    def test_text_of_2_31_characters(self, run_python_with_memory):
        assert run_python_with_memory(LONG_TEXT_MERGE, gib=8) == ["True True"]

class TestOverlapMergingWhileTheListChanges:
    # The merger hands its list of texts to the module's _get_common_prefix, so Python code can keep it and
    # empty it while the merger still walks it: from a text's own strip(), or from a patched _find_overlap.
    # The merger answers as the same steps written in Python do, before and after a collection.
    SCRIPT = r"""
import gc
from vexa_core.utils import mergers

kept = []

def emptying():
    for texts in kept:
        texts.clear()
    gc.collect()

def keeping_prefix(strings):
    kept.append(strings)
    return ""

class Sneaky(str):
    def __getitem__(self, key):
        return Sneaky(str.__getitem__(self, key))

    def __str__(self):
        return self

    def strip(self):
        emptying()
        return str.strip(self)

def emptying_overlap(first, second, min_overlap=1, max_window=200):
    emptying()
    return FOUND

mergers._get_common_prefix = keeping_prefix
if FOUND is not None:
    mergers._find_overlap = emptying_overlap
merge = mergers._build_merge_overlapping_strings()
for _ in range(2):
    try:
        print(repr(merge([Sneaky("one two"), Sneaky("two three"), Sneaky("three four")])))
    except IndexError as e:
        print(repr(f"IndexError: {e}"))
    gc.collect()
"""

    @pytest.mark.parametrize("found, expected", [
        # strip() empties the list after the merge has read it: every entry is kept.
        (None, "one\ntwo\nthree four"),
        # _find_overlap empties it: the next pair is gone, as `texts[idx + 1]` finds.
        ("", "IndexError: list index out of range"),
        ("two", "IndexError: list assignment index out of range"),
    ])
    def test_emptied_list(self, run_python, found, expected):
        result = run_python(f"FOUND = {found!r}\n" + self.SCRIPT)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [repr(expected)] * 2


PUBLIC = {
    "concatenate": ((), "Use vexa_retrieval.chunk_processor.mergers.concatenate instead."),
    "pick_first": (([1, 2],), "Use vexa_retrieval.chunk_processor.mergers.pick_first instead."),
    "pick_last": (([1, 2],), "Use vexa_retrieval.chunk_processor.mergers.pick_last instead."),
    "merge_overlapping_strings": ((), "Use vexa_retrieval.chunk_processor.mergers.merge_overlapping_strings instead."),
}


class TestDeprecation:
    @pytest.mark.parametrize("name", sorted(PUBLIC))
    def test_one_warning_per_call(self, name):
        args, details = PUBLIC[name]
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            getattr(mergers, name)(*args)
        assert len(record) == 1
        assert issubclass(record[0].category, DeprecationWarning)
        assert str(record[0].message) == f"{name} is deprecated as of 0.5.0 and will be removed in 0.6.0. {details}"
        assert record[0].filename == __file__

    def test_results_match_private_functions(self):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            assert mergers.pick_first([3, 4]) == 3 and mergers.pick_last(values=[3, 4]) == 4
            assert mergers.pick_first([]) is None
            joined = mergers.concatenate("+")
            merged = mergers.merge_overlapping_strings("-", 3, max_window=10)
            assert len(record) == 5
            assert joined(["x", "y"]) == "x+y"
            assert merged(["abcd", "cdxy"]) == "abcd-cdxy"
            assert merged(["abcdef", "cdefxy"]) == "ab-cdefxy"
            assert len(record) == 5

    def test_private_functions_never_warn(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            mergers._pick_first([1])
            mergers._pick_last([1])
            mergers._concatenate()([1])
            mergers._build_merge_overlapping_strings()(["a", "b"])

    def test_signatures(self):
        assert str(inspect.signature(mergers.merge_overlapping_strings)) == (
            "(delimiter: str = '\\n', min_overlap: int = 1, max_window: int = 200) -> Callable[[list[str]], str]")
        assert str(inspect.signature(mergers.concatenate)) == "(delimiter: str = '-') -> Callable[[list[Any]], str]"
        assert mergers.pick_first.__wrapped__.__module__ == "vexa_core.utils.mergers"
        assert mergers.__doc__.startswith("Defines a collection of merger functions.")
        assert not hasattr(mergers, "__all__")
