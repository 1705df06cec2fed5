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
# owner. The owning helpers, one marked block of runtime/errors.h (dict_get, dict_next, sequence_item,
# type_of, printed_type_name, ...), read what the C API lends and hand back owned objects; PY_VERSION_HEX
# gates for the owned C-API variants stay there too. A native type's tp_* slot function may read
# Py_TYPE(op) of the object it was called for, which holds its type until the slot returns.
BORROWED = re.compile(
    r"\b(Py_TYPE|PyDict_GetItem(WithError|String)?|PyDict_Next|PyDict_SetDefault|PyTuple_GetItem|PyTuple_GET_ITEM"
    r"|PyList_GetItem|PyList_GET_ITEM|PySequence_Fast_GET_ITEM|PySequence_Fast_ITEMS|PyStructSequence_GetItem"
    r"|PyStructSequence_GET_ITEM|PyModule_GetDict|PyImport_GetModuleDict|PyImport_AddModule(Object)?|PySys_GetObject"
    r"|PyEval_GetBuiltins|PyEval_GetGlobals|PyEval_GetLocals|PyEval_GetFrame|PyThreadState_GetDict"
    r"|PyWeakref_GetObject|PyWeakref_GET_OBJECT|PyCell_GET|PyFunction_Get\w+|PyFunction_GET_\w+|PyMethod_Function"
    r"|PyMethod_Self|PyMethod_GET_\w+|PyCFunction_GetSelf|PyCFunction_GET_SELF|PyType_GetModule(ByDef)?"
    r"|tp_base|tp_bases|tp_mro|tp_dict|tp_name)\b"
    # nanobind's handle.type() is Py_TYPE by another name.
    r"|\.type\(\)")
OWN_TYPE = re.compile(r"\bPy_TYPE\(op\)")
OWNING_HELPERS = ("runtime/errors.h", "// ---- Owning helpers ----", "// ---- end of the owning helpers ----")
# A definition starts at column 0; the name before its parameter list says whether it is a slot function.
DEFINITION = re.compile(r"^[A-Za-z_\[][^;=(]*?\b(\w+)\((.*)")
SLOT_FUNCTION = re.compile(r"_tp_\w+$")
# (file, text of the line): why nothing can free the object there.
BORROWED_ALLOWED = {
    ("runtime/coro.cpp", "Py_SETREF(PyTuple_GET_ITEM(cached_stop_args, 0), Py_NewRef(value))"):
        "replaces the item of the cache's own args tuple in place, once the cache is known to hold the tuple "
        "and its exception alone",
    ("runtime/errors.cpp", "switch (e.type())"):
        "the kind of a C++ exception of nanobind's, an enumeration, not a Python object",
}


def borrowed_lines(relative, text):
    """The lines of one file (`relative` to src/) that break the borrowed-reference rule, as (number, line)."""
    in_helpers = in_slot = False
    for number, line in enumerate(text.splitlines(), 1):
        if relative == OWNING_HELPERS[0] and line.strip() in OWNING_HELPERS[1:]:
            in_helpers = line.strip() == OWNING_HELPERS[1]
        if definition := DEFINITION.match(line):
            in_slot = bool(SLOT_FUNCTION.search(definition[1])) and "PyObject *op" in definition[2]
        elif line.startswith("}"):
            in_slot = False
        if not in_helpers and BORROWED.search(OWN_TYPE.sub("", line) if in_slot else line):
            yield number, line.strip()


def borrowed_reads():
    for path in sorted(SRC.rglob("*.[ch]pp")) + sorted(SRC.rglob("*.h")):
        relative = path.relative_to(SRC).as_posix()
        for number, line in borrowed_lines(relative, path.read_text()):
            yield relative, number, line


def allowance(path, line):
    return next((entry for entry in BORROWED_ALLOWED if entry[0] == path and entry[1] in line), None)


def test_no_borrowed_reference_outside_owning_helpers():
    """Outside the owning helpers of runtime/errors.h, nothing in src/ calls a C-API function that returns a
    borrowed reference or reads a type's tp_name, but a tp_* slot function may read Py_TYPE(op)."""
    found = list(borrowed_reads())
    offending = [f"{path}:{number}: {line}" for path, number, line in found if not allowance(path, line)]
    assert not offending, "\n".join(offending)
    # Each entry still names a place, so the list never keeps a reason for code that is gone.
    assert {allowance(path, line) for path, _, line in found} == set(BORROWED_ALLOWED)


SLOT = "void native_thing_tp_dealloc(PyObject *op) {\n    PyTypeObject *tp = Py_TYPE(op);\n}\n"
HELPERS = "\n".join([OWNING_HELPERS[1], "inline nb::object type_of(nb::handle v) { return borrow(Py_TYPE(v.ptr())); }",
                     OWNING_HELPERS[2], ""])


@pytest.mark.parametrize("relative, text, flagged", [
    ("runtime/state.cpp", SLOT, []),
    ("runtime/state.cpp", SLOT.replace("_tp_dealloc", "_release"), [2]),
    ("runtime/state.cpp", SLOT.replace("Py_TYPE(op)", "Py_TYPE(other)"), [2]),
    ("runtime/state.cpp", SLOT + "void after(PyObject *op) {\n    Py_TYPE(op);\n}\n", [5]),
    ("runtime/errors.h", HELPERS, []),
    ("runtime/errors.h", HELPERS + "inline void later(nb::handle v) { Py_TYPE(v.ptr()); }\n", [4]),
    ("vexa_core/x.cpp", HELPERS, [2]),
])
def test_borrowed_rule_exempts_only_helpers_and_slots(relative, text, flagged):
    assert [number for number, _ in borrowed_lines(relative, text)] == flagged


def test_owning_helpers_are_one_marked_block():
    lines = [line.strip() for line in (SRC / OWNING_HELPERS[0]).read_text().splitlines()]
    assert [line for line in lines if line in OWNING_HELPERS[1:]] == list(OWNING_HELPERS[1:])


@pytest.mark.parametrize("line, borrowed", [
    ("PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());", True),
    ("nb::handle item = PyTuple_GET_ITEM(args.ptr(), 0);", True),
    ("if (Py_TYPE(o) == &PyLong_Type) return;", True),
    ("nb::object mro = nb::borrow(type->tp_mro);", True),
    ("const char *name = type->tp_name;", True),
    ("nb::object cls = nb::borrow(obj.type());", True),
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
