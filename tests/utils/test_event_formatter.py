import inspect
import itertools
import re
import subprocess
import sys
import textwrap
import warnings
from types import SimpleNamespace

import pytest
from conftest import outcome

from vexa_core.schema import Chunk
from vexa_core.utils import event_formatter
from vexa_core.utils.event_formatter import format_chunk_for_logging, format_chunk_message

CONTENT = "abcdefghijklmnopqrstuvwxyz0123"  # 30 characters


def chunk(**fields):
    values = {"id": "c1", "content": CONTENT, "score": 0.5, "metadata": {"source": "a"}} | fields
    return Chunk(**values)


class TestFormat:
    @pytest.mark.parametrize("record, options, expected", [
        (chunk(), {"rank": 2},
         "\n  - Rank: 2\n    ID: c1\n    Content: abcdefghijklmnopqrstuvwxy...\n    Score: 0.5"
         "\n    Metadata:\n      - source: a"),
        (chunk(), {},
         "\n  - ID: c1\n    Content: abcdefghijklmnopqrstuvwxy...\n    Score: 0.5\n    Metadata:\n      - source: a"),
        (chunk(), {"rank": 0}, format_chunk_for_logging(chunk())),
        (chunk(content=CONTENT[:25], score=None, metadata={}), {},
         "\n  - ID: c1\n    Content: abcdefghijklmnopqrstuvwxy"),
        (chunk(content=CONTENT[:26], metadata={}, score=0.0), {},
         "\n  - ID: c1\n    Content: abcdefghijklmnopqrstuvwxy...\n    Score: 0.0"),
        (chunk(content=b"\x00\x01", metadata={}), {"include_score": False},
         "\n  - ID: c1\n    Content: (Binary content)"),
        (chunk(content=None, score=None), {"include_metadata": False},
         "\n  - ID: c1\n    Content: (Binary content)"),
        (chunk(content="a\nb", metadata={"z": [1, "x"], "a": None, "t": "quoted?"}, score=1.0), {"rank": "top"},
         "\n  - Rank: top\n    ID: c1\n    Content: a\nb\n    Score: 1.0\n    Metadata:"
         "\n      - z: [1, 'x']\n      - a: None\n      - t: quoted?"),
    ])
    def test_block(self, record, options, expected):
        assert format_chunk_for_logging(record, **options) == expected

    def test_duck_typed_and_members_read_before_flags(self):
        plain = SimpleNamespace(is_text=lambda: True, content="hi", id=7, score=None, metadata={})
        assert format_chunk_for_logging(plain) == "\n  - ID: 7\n    Content: hi"
        with pytest.raises(AttributeError):
            format_chunk_for_logging(SimpleNamespace(is_text=lambda: False, id=1, metadata={}), include_score=False)
        with pytest.raises(ValueError):
            format_chunk_for_logging(SimpleNamespace(is_text=lambda: False, id=1, score=None,
                                                     metadata=SimpleNamespace(items=lambda: [(1,)])))

    @pytest.mark.parametrize("entry", [(1,), (1, 2, 3), 5, itertools.count()])
    def test_metadata_entries_unpack_as_python_does(self, entry):
        def python_unpack():
            for key, value in [entry]:
                pass
        with pytest.raises(Exception) as expected:
            python_unpack()
        record = SimpleNamespace(is_text=lambda: False, id=1, score=None, metadata=SimpleNamespace(items=lambda: [entry]))
        with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
            format_chunk_for_logging(record)

    def test_preview_length_read_at_each_call(self, monkeypatch):
        monkeypatch.setattr(event_formatter, "MAX_PREVIEW_LENGTH", 3)
        assert format_chunk_for_logging(chunk(metadata={}, score=None)) == "\n  - ID: c1\n    Content: abc..."


class Measured(str):
    """A short text that reports a length of its own, as a text of that many characters would."""

    def __new__(cls, text, length):
        made = super().__new__(cls, text)
        made.length = length
        return made

    def __len__(self):
        return self.length


class TestContentPast32Bits:
    @pytest.mark.parametrize("length", [
        25, 26, 2**31 - 1, 2**31, 2**31 + 1, 2**32 - 1, 2**32, 2**32 + 7, sys.maxsize, sys.maxsize + 1])
    def test_preview_marks_every_longer_text(self, length):
        content = Measured(CONTENT, length)
        record = SimpleNamespace(is_text=lambda: True, content=content, id="c1", score=None, metadata={})

        def python_block():
            preview = content[:25]
            if len(content) > 25:
                preview += "..."
            return f"\n  - ID: c1\n    Content: {preview}"

        assert outcome(lambda: format_chunk_for_logging(record)) == outcome(python_block)


DEEP_METADATA_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    from vexa_core.schema import Chunk
    from vexa_core.utils.event_formatter import format_chunk_for_logging

    def nested(depth):
        d = {}
        for _ in range(depth):
            d = {"k": [d, ()]}
        return d

    shallow, deep = nested(20), nested(100_000)
    out = []

    def attempt():
        out.append(format_chunk_for_logging(Chunk(content="t", metadata={"m": shallow})).endswith(f"- m: {shallow}"))
        try:
            format_chunk_for_logging(Chunk(content="t", metadata={"m": deep}))
            out.append("result")
        except RecursionError:
            out.append("RecursionError")

    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join()
    print(out)
    """
)


class TestDeepMetadata:
    def test_recursion_error_in_a_small_stack(self):
        # The deep value is written as an f-string would write it, but fails with RecursionError instead of
        # overflowing the thread's C stack.
        done = subprocess.run([sys.executable, "-c", DEEP_METADATA_SCRIPT], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.split() == ["[True,", "'RecursionError']"]


class TestDeprecatedName:
    def test_same_result_and_one_warning(self):
        record_chunk = chunk()
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            assert format_chunk_message(record_chunk, 3, False) == format_chunk_for_logging(record_chunk, 3, False)
            assert format_chunk_message(chunk=record_chunk, include_metadata=False) == format_chunk_for_logging(
                record_chunk, include_metadata=False)
        assert [str(w.message) for w in record] == [
            "format_chunk_message is deprecated as of 0.4.0 and will be removed in 0.5.0. "
            "Use format_chunk_for_logging instead."] * 2
        assert record[0].filename == __file__

    def test_signatures(self):
        expected = "(chunk: 'Chunk', rank: 'int | None' = None, include_score: 'bool' = True, " \
                   "include_metadata: 'bool' = True) -> 'str'"
        assert str(inspect.signature(format_chunk_for_logging)) == expected
        assert str(inspect.signature(format_chunk_message)) == expected
