"""help() and pydoc on the whole library: every public function and method shows its docstring, as a `def` does."""

import importlib
import inspect
import pydoc

import pytest

from vexa_core.schema import main

NativeFunction = type(main)


def public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def native_members(cls):
    """(name, function) for each native function that a public member of `cls` is or wraps."""
    for name, member in vars(cls).items():
        if not public(name):
            continue
        if isinstance(member, (staticmethod, classmethod)):
            held = [member.__func__]
        elif isinstance(member, property):
            held = [member.fget, member.fset, member.fdel]
        else:
            held = [member]
        yield from ((name, f) for f in held if isinstance(f, NativeFunction))


def listed_on_page(module):
    """What pydoc's page of `module` lists: the names of __all__ when it has one, else those defined there."""
    names = getattr(module, "__all__", None)
    for name, value in vars(module).items():
        if public(name) and not name.startswith("__") and (
                name in names if names is not None else getattr(value, "__module__", None) == module.__name__):
            yield name, value


@pytest.fixture(scope="module")
def functions(public_modules):
    """{dotted name: function} for every public native function and method of the tree, each once."""
    found, seen = {}, set()
    for module_name in public_modules:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if not public(name):
                continue
            members = native_members(value) if inspect.isclass(value) else [("", value)]
            for member, f in members:
                if isinstance(f, NativeFunction) and id(f) not in seen:
                    seen.add(id(f))
                    found[".".join(filter(None, (module_name, name, member)))] = f
    return found


def first_line(f):
    return inspect.cleandoc(f.__doc__).splitlines()[0]


def test_the_walk_reaches_the_whole_tree(functions):
    qualnames = {f.__qualname__ for f in functions.values()}
    assert {"is_valid_url", "retry", "main", "syncify", "parallel_gather", "Component.run", "Tool.invoke"} <= qualnames
    assert len(functions) > 100


def test_pydoc_reads_each_function_as_attribute_access_does(functions):
    wrong = []
    for name, f in functions.items():
        # pydoc reads through object.__getattribute__, as for a `def` function.
        if object.__getattribute__(f, "__doc__") is not f.__doc__:
            wrong.append((name, "__doc__"))
        if object.__getattribute__(f, "__module__") is not f.__module__:
            wrong.append((name, "__module__"))
        if f.__doc__:
            if pydoc.getdoc(f) != inspect.cleandoc(f.__doc__):
                wrong.append((name, "getdoc"))
            if first_line(f) not in pydoc.render_doc(f, renderer=pydoc.plaintext):
                wrong.append((name, "help"))
    assert wrong == []
    assert sum(1 for f in functions.values() if f.__doc__) > 100


def test_module_pages_show_the_docs_of_their_functions_and_methods(public_modules):
    missing = []
    for module_name in public_modules:
        module = importlib.import_module(module_name)
        page = pydoc.render_doc(module, renderer=pydoc.plaintext)
        for name, value in listed_on_page(module):
            members = native_members(value) if inspect.isclass(value) else [(name, value)]
            missing += [(module_name, name, member) for member, f in members
                        if isinstance(f, NativeFunction) and f.__doc__ and first_line(f) not in page]
    assert missing == []
