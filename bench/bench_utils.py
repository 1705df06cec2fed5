"""Overlap merging of text pieces and the cold import of the schema package, each against plain Python; URL
checks of huge URLs against one of ordinary size."""

from __future__ import annotations

import json
import random
import subprocess
import sys
import time
import urllib.parse
import warnings

from harness import Result, compare

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from vexa_core.utils import mergers
    from vexa_core.utils.validation import is_valid_url


# ---- the same merging steps in plain Python ----

def py_common_prefix(strings: list[str]) -> str:
    if not strings:
        return ""
    lines_list = [s.splitlines(keepends=True) for s in strings]
    line_counts = [len(lines) for lines in lines_list]
    prefix: list[str] = []
    for idx in range(min(line_counts)):
        line = lines_list[0][idx]
        if any(lines[idx] != line for lines in lines_list[1:]):
            break
        is_last_line_for_all = all(idx == count - 1 for count in line_counts)
        if line.endswith("\n") or (is_last_line_for_all and prefix):
            prefix.append(line)
        else:
            break
    return "".join(prefix)


def py_find_overlap(first: str, second: str, min_overlap: int = 1, max_window: int = 200) -> str:
    first_truncated = first[-max_window:] if max_window > 0 else ""
    second_truncated = second[:max_window]
    for i in range(min(len(first_truncated), len(second_truncated)), max(min_overlap, 1) - 1, -1):
        if first_truncated[-i:] == second_truncated[:i]:
            return first_truncated[-i:]
    return ""


def py_build_merge(delimiter: str = "\n", min_overlap: int = 1, max_window: int = 200):
    def merge(values: list[str]) -> str:
        texts = [str(v) for v in values]
        prefix = py_common_prefix(texts)
        texts = [text[len(prefix):] for text in texts]
        for idx in range(len(texts) - 1):
            overlap = py_find_overlap(texts[idx], texts[idx + 1], min_overlap, max_window)
            if overlap:
                texts[idx] = texts[idx][: len(texts[idx]) - len(overlap)]
        stripped = (part.strip() for part in [prefix, *texts])
        return delimiter.join(part for part in stripped if part)

    return merge


def overlapping_pieces(count: int = 50, size: int = 2048, overlap: int = 120) -> list[str]:
    """Windows over one document of short lines, each repeating the end of the one before."""
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "vector", "chunk", "merge", "token", "graph", "event"]
    lines, length = [], 0
    while length < count * size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(6, 14))) + "\n"
        lines.append(line)
        length += len(line)
    document = "".join(lines)
    step = size - overlap
    return [document[i * step: i * step + size] for i in range(count)]


# ---- cold imports, as whole processes ----

def loaded_dependencies() -> list[str]:
    """Every module outside the library that importing vexa_core.schema loads, in load order."""
    code = ("import sys, json, warnings\nwarnings.simplefilter('ignore')\nbefore = set(sys.modules)\n"
            "import vexa_core.schema\n"
            "print(json.dumps([m for m in sys.modules if m not in before and not m.startswith('vexa_core')]))")
    return json.loads(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                     text=True).stdout)


def process_time(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def cold_import(dependencies: list[str], *, collector: bool = True, repeat: int = 15) -> Result:
    """Whole processes: `import vexa_core.schema` against importing the same outside modules alone. Without
    the collector, the one extra full collection that the library's few thousand objects can trigger near the
    collector's threshold drops out, leaving the library's own import work."""
    prelude = "" if collector else "import gc\ngc.disable()\n"
    baseline_code = (prelude + "import importlib\n"
                     f"for name in {dependencies!r}:\n"
                     "    try:\n"
                     "        importlib.import_module(name)\n"
                     "    except Exception:\n"
                     "        pass\n")
    native_code = prelude + "import warnings\nwarnings.simplefilter('ignore')\nimport vexa_core.schema\n"
    process_time(native_code)
    process_time(baseline_code)
    native, baseline = [], []
    for _ in range(repeat):
        native.append(process_time(native_code))
        baseline.append(process_time(baseline_code))
    label = "cold import of vexa_core.schema vs its dependencies (process)"
    return Result(label if collector else label + ", collector off", min(native), min(baseline), target=1.05)


# ---- URL checks: a huge URL costs about what parsing it costs ----

def first_check(url: str) -> bool:
    """is_valid_url as on a URL not seen before: the standard library keeps the parses of recent URLs."""
    urllib.parse.urlsplit.cache_clear()
    return is_valid_url(url)


def url_checks() -> list[Result]:
    """A 1 MB host of short non-ASCII labels, which no mapping brings within a DNS name's length, and a 2 MB
    path behind a short public host, each against a 100-character URL."""
    ordinary = "https://example.com/" + "a" * 80
    huge_host = "http://" + ("\u00e9" * 5 + ".") * 166_666 + "com/"
    huge_path = "https://example.com/" + "a" * 2_000_000
    assert len(ordinary) == 100 and len(huge_host) > 1_000_000
    assert first_check(ordinary) and first_check(huge_path) and not first_check(huge_host)
    return [
        compare("is_valid_url, 1 MB non-ASCII host vs a 100-character URL", lambda: first_check(huge_host),
                lambda: first_check(ordinary), number=5, target=2000),
        compare("is_valid_url, 2 MB path vs a 100-character URL", lambda: first_check(huge_path),
                lambda: first_check(ordinary), number=5, target=200),
    ]


def run() -> list[Result]:
    pieces = overlapping_pieces()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native_merge = mergers.merge_overlapping_strings()
    python_merge = py_build_merge()
    assert native_merge(pieces) == python_merge(pieces)
    return [
        compare("merge_overlapping_strings, 50 texts of 2 KB", lambda: native_merge(pieces),
                lambda: python_merge(pieces), number=200, target=0.3),
        cold_import(dependencies := loaded_dependencies()),
        cold_import(dependencies, collector=False),
        *url_checks(),
    ]
