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
# gates for the owned C-API variants stay there too. A native type's tp_* slot function (one that a
# PyType_Slot table of its file registers under a Py_tp_* slot) may read Py_TYPE(op) of the object it was
# called for, which holds its type until the slot returns.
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
# A definition starts at column 0; the name before its parameter list says which function it is.
DEFINITION = re.compile(r"^[A-Za-z_\[][^;=(]*?\b(\w+)\((.*)")
TYPE_SLOT = re.compile(r"\{\s*Py_tp_\w+\s*,\s*\(void\s*\*\)\s*(\w+)\s*\}")

# nanobind lends too: range-for over an nb::list or nb::tuple hands out the items without a reference and
# fixes the end when the loop starts, over an nb::dict it hands out what PyDict_Next lends, and the [i]
# accessor of a list or tuple lends the item (a dict's [key] holds its value only until the statement ends).
# Python code run in the loop's body, or by whatever takes the lent item, can empty the list and free it.
# A loop holds what it walks through nb::iter(...) or an index read afresh with sequence_item; an item is
# read owned, as nb::object(list[i]). The rule sees objects declared with these types (also wrapped, as
# Local<nb::list>), in the function or, for members, in a struct of the file or the file's own header,
# and such objects made in the loop's head.
LENDING = r"nb::(?:list|tuple|dict)"
DECLARED = re.compile(rf"(?<![\w:])(?:Local<\s*)?(?:const\s+)?({LENDING})\s*>?\s*&?\s*(\w+)\s*[;={{(,)]")
RANGE_FOR = re.compile(r"\bfor\s*\(")
RANGE_COLON = re.compile(r"(?<!:):(?!:)")
# Made in the head: a list, tuple or dict built or cast there, or the list of an nb::dict's keys(), values()
# or items() (an object's own methods are called through .attr).
MADE_IN_HEAD = re.compile(
    rf"(?:nb::\w+\s*<\s*{LENDING}\s*>\s*\(|{LENDING}\s*[({{]|nb::make_tuple\s*\(|.*\.(?:keys|values|items)\(\)$)")
MEMBER_PATH = re.compile(r"^(?:[\w()*]+(?:->|\.))*(\w+)$")
INDEXED = re.compile(r"\b(\w+)\s*\[")
# What a read may be taken into: an owned object (a declarator of nb::object, or its constructor).
OWNED_READ = re.compile(
    r"(?:\bnb::object\s*\(|\bnb::object\s+\w+\s*(?:=|\{)|\bnb::object\s+\w+\s*=[^;]*,\s*\w+\s*=)\s*$")
HANDLE_READ = re.compile(r"\bnb::handle\s+\w+\s*(?:=|\{)\s*$")
STRUCT_HEAD = re.compile(r"\b(?:struct|class)\s+\w+[^()]*$")
QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)\'')


def closing(line, start, pair):
    """The index of the bracket that closes the one at `start` (the line's end when it stays open)."""
    depth = 0
    for i in range(start, len(line)):
        depth += {pair[0]: 1, pair[1]: -1}.get(line[i], 0)
        if depth == 0:
            return i
    return len(line)


def scopes(text):
    """For each line of a file, the lending objects ({name: type}) in scope on it; and those that the file's
    struct and class bodies declare, its members. A name lives in the block that declares it, a parameter
    in the body that follows its parameter list."""
    live, members, blocks, statement, in_scope = [], {}, [], "", []
    for line in text.splitlines():
        code = "" if line.lstrip().startswith("/") else QUOTED.sub(lambda m: " " * len(m[0]), line)
        found = {m.start(): m for m in DECLARED.finditer(code)}
        seen = {name: kind for name, kind, _, _ in live}
        for i, char in enumerate(code):
            if declared := found.get(i):
                parameter = code[declared.end() - 1] in ",)"
                live.append([declared[2], declared[1], len(blocks) + parameter, not parameter])
                seen[declared[2]] = declared[1]
                if not parameter and blocks and blocks[-1] == "struct":
                    members[declared[2]] = declared[1]
            if char == "{":
                blocks.append("struct" if STRUCT_HEAD.search(statement) else "block")
                for entry in live:
                    entry[3] = entry[3] or entry[2] <= len(blocks)
            elif char == "}":
                if blocks:
                    blocks.pop()
                live = [entry for entry in live if not (entry[3] and entry[2] > len(blocks))]
            elif char == ";":
                live = [entry for entry in live if entry[3]]  # a prototype's parameters enter no body
            statement = "" if char in "{};" else statement + char
        statement += " "
        in_scope.append(seen)
    return in_scope, members


def lends(line, names, members):
    """Whether one line walks or reads a lending object of `names` ({name: type}, those in scope) or a member
    of `members` in a way that lends."""
    if line.lstrip().startswith("/"):
        return False
    if head := RANGE_FOR.search(line):
        parts = RANGE_COLON.split(line[head.end():closing(line, head.end() - 1, "()")], maxsplit=1)
        if len(parts) == 2:
            walked = parts[1].strip()
            path = MEMBER_PATH.match(walked)
            if path and (path[1] in members if path[0] != path[1] else path[1] in names):
                return True
            if MADE_IN_HEAD.match(walked):
                return True
    for read in INDEXED.finditer(line):
        kind = names.get(read[1])
        if kind is None or line[read.start() - 1:read.start()] in (".", ">"):
            continue
        end = closing(line, read.end() - 1, "[]")
        after, before = line[end + 1:], line[:read.start()]
        if re.match(r"\s*=(?!=)", after):
            continue  # an assignment to the item
        if kind == "nb::dict":
            if HANDLE_READ.search(before):
                return True
        elif not (OWNED_READ.search(before) and not after.lstrip().startswith(("[", "."))):
            return True
    return False


def borrowed_lines(relative, text, header=""):
    """The lines of one file (`relative` to src/) that break the borrowed-reference rule, as (number, line);
    `header` is the text of the file's own header, whose members the file's code may use."""
    slots = set(TYPE_SLOT.findall(text))
    in_scope, own_members = scopes(text)
    fields = {**scopes(header)[1], **own_members}
    in_helpers = in_slot = False
    for number, line in enumerate(text.splitlines(), 1):
        if relative == OWNING_HELPERS[0] and line.strip() in OWNING_HELPERS[1:]:
            in_helpers = line.strip() == OWNING_HELPERS[1]
        if definition := DEFINITION.match(line):
            in_slot = definition[1] in slots and "PyObject *op" in definition[2]
        elif line.startswith("}"):
            in_slot = False
        if in_helpers:
            continue
        if BORROWED.search(OWN_TYPE.sub("", line) if in_slot else line) or \
                lends(line, {**fields, **in_scope[number - 1]}, fields):
            yield number, line.strip()


def borrowed_reads():
    for path in sorted(SRC.rglob("*.[ch]pp")) + sorted(SRC.rglob("*.h")):
        relative = path.relative_to(SRC).as_posix()
        header = path.with_suffix(".h")
        header_text = header.read_text() if path.suffix == ".cpp" and header.exists() else ""
        for number, line in borrowed_lines(relative, path.read_text(), header_text):
            yield relative, number, line


# (file, the whole line, stripped): why nothing can free the object there.
BORROWED_ALLOWED = {
    ("runtime/coro.cpp", "Py_SETREF(PyTuple_GET_ITEM(cached_stop_args, 0), Py_NewRef(value));"):
        "replaces the item of the cache's own args tuple in place, once the cache is known to hold the tuple "
        "and its exception alone",
    ("runtime/errors.cpp", "switch (e.type()) {"):
        "the kind of a C++ exception of nanobind's, an enumeration, not a Python object",
}


def allowance(path, line):
    return (path, line) if (path, line) in BORROWED_ALLOWED else None


def test_no_borrowed_reference_outside_owning_helpers():
    """Outside the owning helpers of runtime/errors.h, nothing in src/ calls a C-API function that returns a
    borrowed reference, reads a type's tp_name or lets nanobind lend a list's, tuple's or dict's items, but
    a tp_* slot function may read Py_TYPE(op)."""
    found = list(borrowed_reads())
    offending = [f"{path}:{number}: {line}" for path, number, line in found if not allowance(path, line)]
    assert not offending, "\n".join(offending)
    # Each entry still names a place, so the list never keeps a reason for code that is gone.
    assert {allowance(path, line) for path, _, line in found} == set(BORROWED_ALLOWED)


SLOT = "void native_thing_tp_dealloc(PyObject *op) {\n    PyTypeObject *tp = Py_TYPE(op);\n}\n"
SLOT_TABLE = "PyType_Slot native_thing_slots[] = {{Py_tp_dealloc, (void *) native_thing_tp_dealloc}};\n"
HELPERS = "\n".join([OWNING_HELPERS[1], "inline nb::object type_of(nb::handle v) { return borrow(Py_TYPE(v.ptr())); }",
                     OWNING_HELPERS[2], ""])


@pytest.mark.parametrize("relative, text, flagged", [
    ("runtime/state.cpp", SLOT + SLOT_TABLE, []),
    # Named as a slot but registered nowhere: a helper that the name does not make a slot.
    ("runtime/state.cpp", SLOT, [2]),
    ("runtime/state.cpp", SLOT.replace("_tp_dealloc", "_release") + SLOT_TABLE, [2]),
    # Registered under a slot, the function is one whatever its name.
    ("runtime/state.cpp", (SLOT + SLOT_TABLE).replace("thing_tp_dealloc", "thing_repr"), []),
    ("runtime/state.cpp", (SLOT + SLOT_TABLE).replace("Py_TYPE(op)", "Py_TYPE(other)"), [2]),
    ("runtime/state.cpp", SLOT + SLOT_TABLE + "void after(PyObject *op) {\n    Py_TYPE(op);\n}\n", [6]),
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


def function(*body, params="nb::handle self"):
    return "\n".join([f"void f({params}) {{", *(f"    {line}" for line in body), "}", ""])


@pytest.mark.parametrize("text, flagged", [
    # Range-for over a declared list, tuple or dict, also wrapped as a coroutine's Local.
    (function("nb::list items;", "for (nb::handle item : items) item.attr(\"close\")();"), [3]),
    (function("Local<nb::list> tasks;", "for (nb::handle t : tasks)", "    t.attr(\"cancel\")();"), [3]),
    (function("for (nb::handle item : args) use(item);", params="const nb::tuple &args"), [2]),
    (function("nb::dict ns;", "for (auto [key, value] : ns) target[key] = value;"), [3]),
    (function("Local<nb::dict> seen{nb::dict()};", "for (auto [k, v] : seen) use(k);"), [3]),
    # ... and over one made in the loop's head.
    (function("for (nb::handle name : nb::borrow<nb::tuple>(kwnames)) use(name);"), [2]),
    (function("for (nb::handle key : nb::list(mapping.attr(\"keys\")())) use(key);"), [2]),
    (function("for (nb::handle key : nb::iter(nb::list(mapping.attr(\"keys\")()))) use(key);"), []),
    (function("for (nb::handle value : a.kw().values()) use(value);"), [2]),
    (function("for (nb::handle item : mapping.attr(\"items\")()) use(item);"), []),
    # The generic iterator holds each item and reads the list's length afresh; a handle or an object is
    # walked through it too.
    (function("nb::list items;", "for (nb::handle item : nb::iter(items)) use(item);"), []),
    (function("nb::object items = make();", "for (nb::handle item : items) use(item);"), []),
    (function("for (nb::handle item : items) use(item);", params="nb::handle items"), []),
    # A name declared as a list in another function says nothing of this one's.
    (function("nb::list items;") + function("for (nb::handle item : items) use(item);",
                                            params="nb::handle items"), []),
    # The [i] accessor of a list or tuple lends, unless its read is taken owned at once.
    (function("nb::list results;", "auto [a, b] = unpack_two(results[i]);"), [3]),
    (function("nb::list bindings;", "resolved[nb::object(bindings[i][0])] = value;"), [3]),
    (function("nb::list found;", "return found[0].attr(\"stream\")();"), [3]),
    (function("nb::handle first = items[0];", params="const nb::tuple &items"), [2]),
    (function("nb::list found;", "nb::object first = found[0];"), []),
    (function("nb::tuple pair;", "nb::object name = pair[0], value = pair[1];"), []),
    (function("nb::list found;", "use(nb::object(found[0]).attr(\"name\"));"), []),
    (function("nb::list found;", "found[0] = nb::none();"), []),
    # A dict's [key] holds its value to the statement's end; only a handle kept past it dangles.
    (function("nb::dict d;", "nb::handle kept = d[key];"), [3]),
    (function("nb::dict d;", "selected[name] = d[name];", "return d[\"x\"];"), []),
    # Comments and other names' brackets are not reads.
    (function("nb::list items;", "// for (nb::handle item : items) items[0]", "int codes[2] = {0, 0};"), []),
])
def test_borrowed_rule_reads_nanobind_lending(text, flagged):
    assert [number for number, _ in borrowed_lines("vexa_core/x.cpp", text)] == flagged


def test_borrowed_rule_sees_members_of_the_header():
    header = "class Builder {\n  private:\n    nb::dict ns_;\n};\n"
    text = "void Builder::build() {\n    for (auto [key, value] : ns_) ns[key] = value;\n}\n"
    assert [number for number, _ in borrowed_lines("runtime/x.cpp", text, header)] == [2]
    assert [number for number, _ in borrowed_lines("runtime/x.cpp", text)] == []


def test_allowlist_entries_match_whole_lines():
    allowed = next(iter(BORROWED_ALLOWED))
    assert allowance(*allowed) == allowed
    # Another read on an allowed line is no longer the allowed line.
    assert allowance(allowed[0], allowed[1] + " Py_TYPE(other);") is None
    assert allowance(allowed[0], allowed[1][:-1]) is None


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
