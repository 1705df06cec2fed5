"""Greps the C++ tree for habits that break the interpreter contract. `// lint-ignore` exempts a line, except
from the borrowed-reference rule, whose exemptions are listed here with their reasons."""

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


# Python code run while a borrowed object is in use (a key's __eq__, a repr, a property) can drop its last
# owner. The runtime's helpers (dict_get, dict_next, dict_setdefault, sequence_item, type_of,
# printed_type_name) hand back owned objects instead; PY_VERSION_HEX gates for the owned C-API variants
# stay there too.
BORROWED = re.compile(
    r"\b(Py_TYPE|PyDict_GetItem(WithError|String)?|PyDict_Next|PyDict_SetDefault|PyTuple_GetItem|PyTuple_GET_ITEM"
    r"|PyList_GetItem|PyList_GET_ITEM|PySequence_Fast_GET_ITEM|PySequence_Fast_ITEMS|PyStructSequence_GetItem"
    r"|PyStructSequence_GET_ITEM|PyModule_GetDict|PyImport_GetModuleDict|PyImport_AddModule(Object)?|PySys_GetObject"
    r"|PyEval_GetBuiltins|PyEval_GetGlobals|PyEval_GetLocals|PyEval_GetFrame|PyThreadState_GetDict"
    r"|PyWeakref_GetObject|PyWeakref_GET_OBJECT|PyCell_GET|PyFunction_Get\w+|PyFunction_GET_\w+|PyMethod_Function"
    r"|PyMethod_Self|PyMethod_GET_\w+|PyCFunction_GetSelf|PyCFunction_GET_SELF|PyType_GetModule(ByDef)?"
    r"|tp_base|tp_bases|tp_mro|tp_dict)\b")
TYPE_NAME_FIELD = re.compile(r"\btp_name\b")
# (file, text of the line): why nothing can free the object there.
BORROWED_ALLOWED = {
    ("runtime/errors.h", "PyUnicode_FromString(Py_TYPE(value.ptr())->tp_name)"):
        "printed_type_name: the text is copied at once, while the value the caller holds keeps its type",
}


def borrowed_reads():
    for path in sorted(SRC.rglob("*.[ch]pp")) + sorted(SRC.rglob("*.h")):
        relative = path.relative_to(SRC)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if TYPE_NAME_FIELD.search(line) or ("runtime" not in relative.parts and BORROWED.search(line)):
                yield relative.as_posix(), number, line.strip()


def allowance(path, line):
    return next((entry for entry in BORROWED_ALLOWED if entry[0] == path and entry[1] in line), None)


def test_no_borrowed_reference_outside_owning_helpers():
    """Outside src/runtime/, no C-API call returns a borrowed reference; anywhere, a type's tp_name is read
    only by printed_type_name."""
    found = list(borrowed_reads())
    offending = [f"{path}:{number}: {line}" for path, number, line in found if not allowance(path, line)]
    assert not offending, "\n".join(offending)
    # Each entry still names a place, so the list never keeps a reason for code that is gone.
    assert {allowance(path, line) for path, _, line in found} == set(BORROWED_ALLOWED)


@pytest.mark.parametrize("line, borrowed", [
    ("PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());", True),
    ("nb::handle item = PyTuple_GET_ITEM(args.ptr(), 0);", True),
    ("if (Py_TYPE(o) == &PyLong_Type) return;", True),
    ("nb::object mro = nb::borrow(type->tp_mro);", True),
    ("nb::object value = dict_get(d, k);", False),
    ("if (Py_IS_TYPE(o, &PyLong_Type)) return;", False),
    ("Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());", False),
])
def test_borrowed_rule_reads_calls(line, borrowed):
    assert bool(BORROWED.search(line)) == borrowed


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
