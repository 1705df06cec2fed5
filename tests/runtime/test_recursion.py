"""Native recursion over user data raises RecursionError where a Python walk would, and never overflows
the C stack, in the main thread or in a thread with a small stack."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import json, sys, threading
    from vexa_core.schema.chunk import Chunk
    from vexa_core.utils.repr import get_value_repr

    def nested_dict(depth):
        d = {}
        for _ in range(depth):
            d = {"k": d}
        return d

    def attempt(fn):
        try:
            fn()
            return "result"
        except RecursionError:
            return "RecursionError"

    def outcomes(data):
        return [attempt(lambda: get_value_repr(data)),
                attempt(lambda: repr(Chunk(content="text", metadata={"data": data})))]

    # The data is made, and freed, in the main thread: what is tested is the library's walk in the small
    # stack, not the interpreter's own building and freeing of deep containers there, which 3.13 cannot
    # do in 256 KB.
    data = eval(sys.argv[1])
    if sys.argv[2] != "default":
        sys.setrecursionlimit(int(sys.argv[2]))
    if sys.argv[3] == "main":
        print(outcomes(data))
    else:
        threading.stack_size(256 * 1024)
        out = []
        thread = threading.Thread(target=lambda: out.extend(outcomes(data)))
        thread.start()
        thread.join()
        print(out)
    del data
    """
)

DEEP = "nested_dict(100_000)"
JSON_DICT = "json.loads('{\"k\": ' * 1400 + '1' + '}' * 1400)"
JSON_LIST = "json.loads('[' * 1400 + ']' * 1400)"


def run(data, limit, thread):
    done = subprocess.run([sys.executable, "-c", SCRIPT, data, limit, thread], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return eval(done.stdout)


class TestDeepData:
    @pytest.mark.parametrize(
        "data, limit, thread, expected",
        [
            (DEEP, "default", "main", ["RecursionError"] * 2),
            (DEEP, "default", "small", ["RecursionError"] * 2),
            # A raised limit does not let the walk run off the end of the C stack.
            (DEEP, "1000000", "main", ["RecursionError"] * 2),
            (DEEP, "1000000", "small", ["RecursionError"] * 2),
            (JSON_DICT, "default", "small", ["RecursionError"] * 2),
            (JSON_DICT, "100000", "small", ["RecursionError"] * 2),
            (JSON_LIST, "default", "small", ["result", "RecursionError"]),
            (JSON_LIST, "100000", "small", ["result", "RecursionError"]),
            ("nested_dict(50)", "default", "small", ["result"] * 2),
            ("json.loads('[' * 50 + ']' * 50)", "default", "small", ["result"] * 2),
        ],
        ids=["deep-main", "deep-small-stack", "deep-main-raised-limit", "deep-small-raised-limit",
             "json-dict-small", "json-dict-small-raised-limit", "json-list-small", "json-list-small-raised-limit",
             "shallow-dict-small", "shallow-list-small"],
    )
    def test_result_or_recursion_error(self, data, limit, thread, expected):
        assert run(data, limit, thread) == expected

    @pytest.mark.parametrize("depth, expected", [(150, "result"), (250, "RecursionError")])
    def test_counted_against_the_recursion_limit(self, depth, expected):
        assert run(f"nested_dict({depth})", "200", "main")[0] == expected


class TestBoundedRepr:
    """The previews' text is the interpreter's repr of the same values."""

    @pytest.mark.parametrize(
        "value",
        [[], (), {}, [1, "a", (2,)], (1,), (1, 2), {"a": [1, {"b": ()}]}, [[[]]], {1: {2: {}}}],
    )
    def test_matches_repr(self, value):
        from vexa_core.utils.repr import _TruncatedIterable

        assert repr(_TruncatedIterable([value])) == repr([value])

    def test_self_containing(self):
        from vexa_core.utils.repr import _TruncatedIterable

        items = [1]
        items.append(items)
        mapping = {}
        mapping["self"] = mapping
        assert repr(_TruncatedIterable([items, mapping])) == repr([items, mapping])
