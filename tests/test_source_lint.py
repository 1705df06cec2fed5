"""Greps the C++ tree for habits that break the interpreter contract. `// lint-ignore` exempts a line."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"


def lines():
    for path in sorted(SRC.rglob("*.[ch]pp")) + sorted(SRC.rglob("*.h")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if "lint-ignore" not in line:
                yield path, number, line


RULES = [
    ("private interpreter API", re.compile(r"\b_Py[A-Za-z]|\bPyErr_Fetch\b|\bPyErr_Restore\b"), None),
    ("catch (...) outside the runtime layer", re.compile(r"catch\s*\(\.\.\.\)"), "runtime"),
    ("static nb::object", re.compile(r"static\s+nb::(object|handle|module_|dict|list|tuple|str)\b"), None),
    ("code executed from text", re.compile(r"\bPyRun_|\"exec\"|\"eval\"|\"compile\""), None),
    # GCC 12 destroys the operands of `c ? co_await a : co_await b` twice (heap corruption).
    ("co_await in a conditional expression", re.compile(r"\?[^;]*\bco_await\b"), None),
    # A native function's body keeps its state in captures(...), where the collector sees it.
    ("native function body with a capture list", re.compile(r"\[[^\]\[]+\]\s*\(\s*Args\b"), None),
    ("shared C++ state hiding Python objects", re.compile(r"shared_ptr<(const )?(Globals|\w*State)\b"), None),
]


@pytest.mark.parametrize("name, pattern, allowed_dir", RULES, ids=[r[0] for r in RULES])
def test_rule(name, pattern, allowed_dir):
    offending = [f"{p.relative_to(SRC)}:{n}: {line.strip()}" for p, n, line in lines()
                 if pattern.search(line) and not (allowed_dir and allowed_dir in p.parts)]
    assert not offending, "\n".join(offending)


STRING_LITERAL = re.compile(r'"(?:[^"\\]|\\.)*"')


def test_no_cpp_scope_in_message_texts():
    offending = [f"{p.relative_to(SRC)}:{n}" for p, n, line in lines() if not line.lstrip().startswith("#")
                 and any(re.search(r"\w::\w", m.group()) for m in STRING_LITERAL.finditer(line))]
    assert not offending, offending


def test_no_co_await_inside_catch():
    offending = []
    for path in SRC.rglob("*.cpp"):
        depth_stack = []
        depth = 0
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if re.search(r"\bcatch\s*\(", line):
                depth_stack.append(depth)
            if "co_await" in line and depth_stack and depth > depth_stack[-1]:
                offending.append(f"{path.relative_to(SRC)}:{number}")
            depth += line.count("{") - line.count("}")
            while depth_stack and depth <= depth_stack[-1]:
                depth_stack.pop()
    assert not offending, offending
