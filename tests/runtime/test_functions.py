import abc
import asyncio
import copy
import functools
import gc
import inspect
import pickle
import sys
import types
import warnings
import weakref

import deprecation
import pytest

from vexa_core import _testing as t

P = inspect.Parameter


class TestSignature:
    def test_signature_matches_declaration(self):
        expected = inspect.Signature(
            [P("p", P.POSITIONAL_ONLY), P("a", P.POSITIONAL_OR_KEYWORD, annotation=int),
             P("b", P.POSITIONAL_OR_KEYWORD, default=2), P("args", P.VAR_POSITIONAL),
             P("c", P.KEYWORD_ONLY), P("d", P.KEYWORD_ONLY, default=None), P("kwargs", P.VAR_KEYWORD)],
            return_annotation=tuple)
        assert inspect.signature(t.signature_probe) == expected
        assert t.signature_probe.__signature__ is t.signature_probe.__signature__
        assert t.signature_probe.__annotations__ == {"a": int, "return": tuple}

    def test_defaults_as_a_def_shows_them(self):
        assert t.signature_probe.__defaults__ == (2,)
        assert t.signature_probe.__kwdefaults__ == {"d": None}
        assert t.three.__defaults__ is None and t.three.__kwdefaults__ is None

    @pytest.mark.parametrize(
        "args, kwargs, result",
        [
            ((1, 5), {"c": 3}, (1, 5, 2, (), 3, None, {}, False)),
            ((1, 2, 3, 4), {"c": 1, "z": 2}, (1, 2, 3, (4,), 1, None, {"z": 2}, True)),
            ((1,), {"a": 2, "b": 7, "c": 0, "d": 1, "p": 9}, (1, 2, 7, (), 0, 1, {"p": 9}, True)),
        ],
    )
    def test_binding(self, args, kwargs, result):
        assert t.signature_probe(*args, **kwargs) == result

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: t.signature_probe(), "signature_probe() missing 2 required positional arguments: 'p' and 'a'"),
            (lambda: t.signature_probe(1, 2), "signature_probe() missing 1 required keyword-only argument: 'c'"),
            (lambda: t.signature_probe(1, 2, a=3, c=1), "signature_probe() got multiple values for argument 'a'"),
            (lambda: t.await_logged(1), "await_logged() missing 1 required positional argument: 'log'"),
            (lambda: t.await_logged(1, 2, 3), "await_logged() takes 2 positional arguments but 3 were given"),
            (lambda: t.await_logged(1, 2, x=3), "await_logged() got an unexpected keyword argument 'x'"),
            (lambda: t.warn(), "warn() missing 1 required positional argument: 'message'"),
            (lambda: t.warn(1, 2, 3), "warn() takes from 1 to 2 positional arguments but 3 were given"),
            (lambda: t.three(), "three() missing 3 required positional arguments: 'x', 'y', and 'z'"),
        ],
    )
    def test_binding_errors_use_python_texts(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message

    @pytest.mark.parametrize(
        "name, args, kwargs",
        [
            ("three", (1, 2, 3, 4), {"w": 1}),
            ("three", (1, 2, 3, 4), {"x": 1}),
            ("warn", (1, 2, 3), {"other": 1}),
            ("await_logged", (1, 2, 3), {"log": 1}),
            ("strict", (1, 2, 3, 4), {}),
            ("strict", (1, 2, 3, 4), {"d": 1}),
            ("strict", (1,), {"a": 1, "b": 2}),
            ("strict", (1,), {"z": 1, "b": 2}),
            ("strict", (), {"c": 1, "d": 2}),
        ],
    )
    def test_binding_errors_as_a_def_reports_them(self, name, args, kwargs):
        def three(x, y, z):
            pass

        def warn(message, stacklevel=1):
            pass

        def await_logged(awaitable, log):
            pass

        def strict(a, b=None, /, c=None, *, d=None):
            pass

        python_function = {f.__name__: f for f in (three, warn, await_logged, strict)}[name]
        python_function.__qualname__ = name
        with pytest.raises(TypeError) as expected:
            python_function(*args, **kwargs)
        with pytest.raises(TypeError) as info:
            getattr(t, name)(*args, **kwargs)
        assert str(info.value) == str(expected.value)


class TestFunctionObject:
    def test_metadata(self):
        f = t.signature_probe
        assert f.__name__ == "signature_probe" and f.__qualname__ == "signature_probe"
        assert f.__module__ == "vexa_core._testing"
        assert f.__doc__ == "Returns its bound arguments."
        assert repr(f).startswith("<function signature_probe at 0x")
        assert callable(f) and not inspect.isclass(f)

    def test_the_type_reads_like_a_builtin_type(self):
        # Tools that walk modules (stub generators among them) read these from the type itself.
        kind = type(t.signature_probe)
        assert (kind.__module__, kind.__qualname__) == ("vexa_core", "function")
        assert isinstance(kind.__doc__, str)
        inner = asyncio.sleep(0)
        coroutine = t.await_logged(inner, [])
        try:
            assert isinstance(type(coroutine).__module__, str) and isinstance(type(coroutine).__doc__, (str, type(None)))
        finally:
            coroutine.close()
            inner.close()

    @pytest.mark.parametrize("read", [getattr, object.__getattribute__], ids=["getattr", "object"])
    @pytest.mark.parametrize("write", [setattr, object.__setattr__], ids=["setattr", "object"])
    def test_module_and_doc_are_per_function(self, read, write):
        # pydoc reads through object.__getattribute__: it must see what attribute access sees.
        f = t.make_wrapper()
        write(f, "__module__", "elsewhere")
        write(f, "__doc__", "Changed.")
        assert (read(f, "__module__"), read(f, "__doc__")) == ("elsewhere", "Changed.")
        assert type(f).__module__ == "vexa_core" and read(t.signature_probe, "__module__") == "vexa_core._testing"
        del f.__doc__, f.__module__
        assert read(f, "__doc__") is None and read(f, "__module__") is None
        assert "__module__" not in f.__dict__ and "__doc__" not in f.__dict__
        assert type(f).__module__ == "vexa_core" and isinstance(type(f).__doc__, str)

    def test_the_type_attributes_apply_to_functions_only(self):
        module = vars(type(t.signature_probe))["__module__"]
        with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
            module.__set__(object(), "x")
        with pytest.raises(TypeError):
            type(module)("x")

    @pytest.mark.parametrize("name", ["__module__", "__doc__"])
    @pytest.mark.parametrize("copier", [
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
    ] + [
        pytest.param(lambda value, p=protocol: pickle.loads(pickle.dumps(value, p)), id=f"pickle protocol {protocol}")
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
    ])
    def test_the_type_attributes_pickle_and_copy_as_text(self, name, copier):
        value = getattr(type(t.signature_probe), name)
        copied = copier(value)
        assert type(copied) is str and copied == value

    def test_globals_are_the_defining_modules_namespace(self, monkeypatch):
        assert t.signature_probe.__globals__ is vars(t)
        # Made at call time: the namespace of the module its __module__ names, itself and not a copy.
        module = types.ModuleType("vexa_core")
        monkeypatch.setitem(sys.modules, "vexa_core", module)
        f = t.make_wrapper()
        assert f.__module__ == "vexa_core" and f.__globals__ is vars(module)
        # Made where no such module is loaded: an empty namespace of its own, as a `def` always has one.
        monkeypatch.delitem(sys.modules, "vexa_core")
        first, second = t.make_wrapper(), t.make_wrapper()
        assert first.__globals__ == {} and first.__globals__ is not second.__globals__

    @pytest.mark.parametrize("registered", [True, False], ids=["registered", "unregistered"])
    def test_globals_of_a_second_copy_are_that_copys_namespace(self, registered, monkeypatch):
        """A module executed afresh from its spec, as reloading tools do, gives what its body and its
        functions make the copy's namespace, whether or not sys.modules holds the first copy."""
        import importlib.util
        import typing

        import vexa_core.concurrency as first

        if not registered:
            monkeypatch.delitem(sys.modules, "vexa_core.concurrency")
        spec = importlib.util.find_spec("vexa_core.concurrency")
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        assert second is not first
        assert second.asyncify.__globals__ is vars(second) and first.asyncify.__globals__ is vars(first)
        wrapper = second.asyncify(lambda x: x)
        assert wrapper.__globals__ is vars(second)
        assert typing.get_type_hints(wrapper) == {"args": second.P.args, "kwargs": second.P.kwargs,
                                                  "return": second.R}

    @pytest.mark.parametrize("change", [lambda f: setattr(f, "__globals__", {}), lambda f: delattr(f, "__globals__")],
                             ids=["assign", "delete"])
    def test_globals_are_read_only_as_on_a_def(self, change):
        def python():
            pass

        errors = []
        for f in (python, t.signature_probe):
            with pytest.raises(AttributeError) as info:
                change(f)
            errors.append(str(info.value))
        assert errors[0] == errors[1]
        assert t.signature_probe.__globals__ is vars(t)

    def test_coroutine_function_marks(self):
        assert inspect.iscoroutinefunction(t.await_logged)
        assert asyncio.iscoroutinefunction(t.await_logged)
        assert not inspect.iscoroutinefunction(t.signature_probe)
        assert t.await_logged.__qualname__ == "await_logged"

    def test_writable_attributes(self):
        f = t.signature_probe
        f.__is_main__ = True
        try:
            assert f.__is_main__ is True and f.__dict__["__is_main__"] is True
        finally:
            del f.__is_main__

    def test_wraps_from_native(self):
        @functools.wraps(t.await_logged)
        def wrapper(*args, **kwargs):
            return t.signature_probe(*args, **kwargs)

        assert wrapper.__name__ == "await_logged" and wrapper.__wrapped__ is t.await_logged
        assert str(inspect.signature(wrapper)) == "(awaitable, log)"
        # The coroutine mark is not in __dict__, so a synchronous wrapper is not taken for a coroutine function.
        assert not inspect.iscoroutinefunction(wrapper)

    def test_wraps_after_the_signature_was_asked_for(self):
        def original(x: int, *, y="y"):
            pass

        wrapper = t.make_wrapper()
        assert str(inspect.signature(wrapper)) == "(*args, **kwargs)"
        functools.wraps(original)(wrapper)
        assert inspect.signature(wrapper) == inspect.signature(original)
        wrapper.__signature__ = inspect.Signature()
        assert str(inspect.signature(wrapper)) == "()"

    def test_wraps_onto_native(self):
        def original(x: int, *, y="y"):
            """Original doc."""

        wrapper = t.make_wrapper()
        functools.wraps(original)(wrapper)
        assert wrapper.__name__ == "original" and wrapper.__doc__ == "Original doc."
        assert wrapper.__qualname__.endswith("original") and wrapper.__module__ == __name__
        assert inspect.signature(wrapper) == inspect.signature(original)
        assert wrapper(1, 2, k=3) == ((1, 2), {"k": 3})

    def test_deprecation_decorator(self):
        wrapped = deprecation.deprecated(deprecated_in="1.0", removed_in="2.0", current_version="1.5",
                                         details="Use something else.")(t.make_wrapper())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert wrapped(1) == ((1,), {})
        assert len(caught) == 1 and "Use something else." in str(caught[0].message)

    def test_binds_as_method_static_and_class_method(self):
        class C:
            method = t.make_wrapper()
            static = staticmethod(t.make_wrapper())
            klass = classmethod(t.make_wrapper())

        c = C()
        assert inspect.ismethod(c.method) and c.method(1) == ((c, 1), {})
        assert C.method(1) == ((1,), {})
        assert c.static(1) == ((1,), {})
        assert c.klass(1) == ((C, 1), {})
        assert C.__dict__["method"].__get__(None, C) is C.__dict__["method"]

    def test_abstractmethod(self):
        f = abc.abstractmethod(t.make_wrapper())
        assert f.__isabstractmethod__ is True
        with pytest.raises(TypeError, match="abstract method 'run'"):
            t.AbstractProbe()

        class Concrete(t.AbstractProbe):
            def run(self):
                return "ran"

        assert Concrete().run() == "ran"

    def test_pickles_by_reference(self):
        assert pickle.loads(pickle.dumps(t.signature_probe)) is t.signature_probe

    def test_collected_when_unreachable(self):
        f = t.make_wrapper()
        f.me = f  # a cycle through __dict__
        ref = weakref.ref(f)
        del f
        gc.collect()
        assert ref() is None

    def test_collected_through_its_return_annotation(self):
        annotation = []
        f = t.make_returning(annotation)
        annotation.append(f)
        ref = weakref.ref(f)
        del f, annotation
        gc.collect()
        assert ref() is None


# Runs in a fresh interpreter: a read that does not hold the function's __dict__ while it searches it reads
# freed memory once a key's __eq__ assigns a new __dict__, and the process may die. `name` (defined
# before it) is the attribute read; prints the read's outcome before and after a collection.
DICT_REPLACED_DURING_LOOKUP = """
import gc
import inspect

from vexa_core.concurrency import asyncify, syncify

f = syncify(asyncify(lambda x: x))


class Key(str):
    def __hash__(self):
        return hash(name)

    def __eq__(self, other):
        f.__dict__ = {}
        Key.filler = [tuple(range(3)) for _ in range(100)]
        gc.collect()
        return True


f.__dict__[Key(name)] = (object(),)
read = {"__type_params__": lambda: type(f.__type_params__).__name__,
        "_is_coroutine_marker": lambda: inspect.iscoroutinefunction(f),
        "__wrapped__": lambda: str(inspect.signature(f))}[name]
for _ in range(2):
    print(read())
    gc.collect()
"""


class TestOwnAttributes:
    @pytest.mark.parametrize("name, first, then", [
        ("__type_params__", "tuple", "tuple"),
        ("_is_coroutine_marker", "False", "False"),
        ("__wrapped__", "(*args: 'P.args', **kwargs: 'P.kwargs') -> 'R'",
         "(*args: 'P.args', **kwargs: 'P.kwargs') -> 'R'"),
    ])
    def test_dict_replaced_during_the_lookup(self, run_python, name, first, then):
        """The attributes a native function keeps in its __dict__ are read with the dict held, so a key
        that replaces __dict__ mid-search gives an answer, as the same class in Python would."""
        done = run_python(f"name = {name!r}\n" + DICT_REPLACED_DURING_LOOKUP)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [first, then]
