import json

import pytest

from vexa_core.schema.utils.analyzer import (
    ArgUsages,
    MethodSignature,
    ParameterInfo,
    ParameterKind,
    RunAnalyzer,
    RunArgumentUsageType,
    RunProfile,
    analyze_method,
)


class Host:
    pass


def analyse(method):
    profile = analyze_method(Host, method)
    usages = profile.arg_usages
    return usages.required, usages.optional, usages.unresolvable, profile.full_pass_methods


# Each body is a real source text, as the analyzer reads it.
async def reads_twice(self, **kwargs):
    kwargs["a"]
    return kwargs["a"], kwargs.get("a"), kwargs.get("b", 3)


async def ignored_keys(self, **kwargs):
    kwargs["kwargs"], kwargs[""], kwargs.get("kwargs"), kwargs.get("")


async def unresolvable_keys(self, **kwargs):
    name = "x"
    kwargs[name], kwargs[self.key], kwargs[3], kwargs[f"k{name}"], kwargs.get(name)


async def writes_and_other_methods(self, **kwargs):
    kwargs["set"] = 1
    del kwargs["gone"]
    kwargs.pop("p")
    kwargs.setdefault("s", 1)
    kwargs.get(key="kw")
    "m" in kwargs
    for key in kwargs:
        pass


async def nested_subscript_in_get(self, **kwargs):
    return kwargs.get(kwargs["inner"])


async def full_passes(self, **kwargs):
    await self.step(**kwargs)
    helper(**kwargs)
    self.child.run(**kwargs)
    await super()._run(**kwargs)
    outer(inner(**kwargs), **kwargs)


async def other_callees(self, **kwargs):
    self.handlers[kwargs["k"]](**kwargs)
    make()(**kwargs)
    (lambda **kw: kw)(**kwargs)
    self.step(**kwargs)
    kwargs.get("after")


async def renamed(self, **options):
    return options["a"], kwargs_like(**options)


def kwargs_like(**kw):
    return kw


def helper(**kw):
    return kw


class TestAnalyzeMethod:
    @pytest.mark.parametrize("method, expected", [
        (reads_twice, (["a", "a"], ["a", "b"], [], [])),
        (ignored_keys, ([], [], [], [])),
        (unresolvable_keys, ([], [], ["name", "self.key", "3", "f'k{name}'", "name"], [])),
        (writes_and_other_methods, ([], [], [], [])),
        (nested_subscript_in_get, (["inner"], [], ["kwargs['inner']"], [])),
        (full_passes, ([], [], [], ["Host.step", "helper", "run", "_run", "outer", "inner"])),
        (renamed, ([], [], [], [])),
    ], ids=lambda v: getattr(v, "__name__", ""))
    def test_call_forms(self, method, expected):
        assert analyse(method) == expected

    def test_callees_without_a_name_are_skipped(self):
        # A subscript, the result of another call and a lambda name no method: no entry, and the walk
        # still records what the rest of the body shows.
        assert analyse(other_callees) == (["k"], ["after"], [], ["Host.step"])

    def test_unreadable_source_passes_out(self):
        with pytest.raises(TypeError):
            analyze_method(Host, len)
        namespace = {}
        exec("async def made(self, **kwargs):\n    return kwargs['a']\n", namespace)
        with pytest.raises(OSError):
            analyze_method(Host, namespace["made"])

    def test_each_call_reads_source_again(self, monkeypatch):
        import inspect

        calls = []
        real = inspect.getsource
        monkeypatch.setattr(inspect, "getsource", lambda obj: calls.append(obj) or real(obj))
        analyze_method(Host, reads_twice)
        analyze_method(Host, reads_twice)
        assert calls == [reads_twice, reads_twice]


class TestRunAnalyzer:
    def test_is_a_node_visitor(self):
        import ast

        analyzer = RunAnalyzer(Host)
        assert isinstance(analyzer, ast.NodeVisitor)
        assert analyzer.cls is Host
        assert analyzer.profile == RunProfile()

    @pytest.mark.parametrize("source, message", [
        ("1", "Non-string constant: 1"),
        ("a.b", "Attribute key not resolvable: b"),
        ("a", "Variable key not supported: a"),
        ("a + b", "Unsupported AST node type for key extraction: <class 'ast.BinOp'>"),
    ])
    def test_get_key_errors(self, source, message):
        import ast

        node = ast.parse(source, mode="eval").body
        with pytest.raises(ValueError) as info:
            RunAnalyzer(Host)._get_key(node)
        assert str(info.value) == message

    def test_get_key_error_holds_the_class_it_names(self, run_hostile):
        """A metaclass-dict key's __eq__ may move the key node to another class and collect the old one
        while the error text formats the class: the text names the class it started from, as an f-string
        of type(node) does in Python."""
        lines = run_hostile("""
from vexa_core.schema.utils.analyzer import RunAnalyzer


class Plain:
    pass


def hostile_node():
    key = swapping_key("__format__", lambda: setattr(node, "__class__", Plain))
    node = type("Meta", (type,), {key: None})("Hostile", (), {})()
    key.arm()
    return node


def in_python():
    raise ValueError(f"Unsupported AST node type for key extraction: {type(hostile_node())}")


show(outcome(in_python))
show(outcome(lambda: RunAnalyzer(object)._get_key(hostile_node())))
gc.collect()
show(outcome(lambda: RunAnalyzer(object)._get_key(hostile_node())))
""")
        assert lines == [repr(("raised", "ValueError", "Unsupported AST node type for key extraction: "
                                                       "<class '__main__.Hostile'>"))] * 3

    def test_get_key_values(self):
        import ast

        analyzer = RunAnalyzer(Host)
        assert analyzer._get_key("plain") == "plain"
        assert analyzer._get_key(ast.Constant(value="")) == ""

    def test_expr_to_text_fallbacks(self):
        import ast

        analyzer = RunAnalyzer(Host)
        assert analyzer._expr_to_text(ast.parse("a[1]", mode="eval").body) == "a[1]"
        # Nodes the unparser cannot write (here a context where an operator belongs) fall back to their names.
        unwritable = ast.BinOp(left=ast.Constant(value=1), op=ast.Load(), right=ast.Constant(value=2))
        assert analyzer._expr_to_text(unwritable) == "BinOp"
        assert analyzer._expr_to_text(ast.Attribute(value=unwritable, attr="x", ctx=ast.Load())) == "x"


class TestRecords:
    def test_run_profile_defaults_are_fresh(self):
        a, b = RunProfile(), RunProfile()
        assert a.arg_usages == ArgUsages(required=[], optional=[], unresolvable=[])
        assert (a.full_pass_methods, a.method_signatures) == ([], {})
        a.arg_usages.required.append("x")
        a.full_pass_methods.append("y")
        assert b.arg_usages.required == [] and b.full_pass_methods == []

    def test_run_profile_partial_and_unknown_keywords(self):
        profile = RunProfile(full_pass_methods=["m"], unknown=1, arg_usages={"required": ["a"]})
        assert profile.full_pass_methods == ["m"]
        assert profile.arg_usages == ArgUsages(required=["a"])
        assert profile.method_signatures == {}
        assert not hasattr(profile, "unknown")
        assert RunProfile.__init__.__doc__ == "Initialize the RunProfile with the given data."

    def test_parameter_info(self):
        info = ParameterInfo(kind="var_keyword")
        assert info.kind is ParameterKind.VAR_KEYWORD
        assert (info.default, info.annotation) == (None, None)

    def test_method_signature_requires_fields(self):
        from pydantic import ValidationError

        with pytest.raises(ValidationError):
            MethodSignature(parameters={})
        assert MethodSignature(parameters={}, is_async=False).model_dump() == {"parameters": {}, "is_async": False}

    def test_enumerations(self):
        assert [m.value for m in ParameterKind] == [
            "positional_only", "positional_or_keyword", "var_positional", "keyword_only", "var_keyword"]
        assert [m.value for m in RunArgumentUsageType] == ["full_pass", "required", "optional"]
        assert ParameterKind("keyword_only") == "keyword_only"
        assert ParameterKind.__doc__ == "Enum representing the different kinds of parameters a method can have."

    def test_profile_json(self):
        profile = RunProfile(full_pass_methods=["m"])
        assert json.loads(profile.model_dump_json()) == {
            "arg_usages": {"required": [], "optional": [], "unresolvable": []},
            "full_pass_methods": ["m"], "method_signatures": {}}


class TestAliasModule:
    def test_warns_once_and_reexports(self, run_python):
        result = run_python(
            "import json, sys, warnings\n"
            # The utils surface imports the alias, so its first import is the one that warns.
            "with warnings.catch_warnings(record=True) as first:\n"
            "    warnings.simplefilter('always')\n"
            "    import vexa_core.utils.analyzer as alias\n"
            "import vexa_core.schema.utils.analyzer as canonical\n"
            "with warnings.catch_warnings(record=True) as second:\n"
            "    warnings.simplefilter('always')\n"
            "    import vexa_core.utils.analyzer\n"
            "names = ['ArgUsages', 'MethodSignature', 'ParameterInfo', 'ParameterKind', 'RunAnalyzer',\n"
            "         'RunArgumentUsageType', 'RunProfile', 'analyze_method']\n"
            "print(json.dumps({'first': [[w.category.__name__, str(w.message), w.filename] for w in first\n"
            "                            if 'analyzer' in str(w.message)],\n"
            "                  'surface': sys.modules['vexa_core.utils'].__file__,\n"
            "                  'second': len(second), 'same': all(getattr(alias, n) is getattr(canonical, n)\n"
            "                                                    for n in names)}))\n")
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        # The utils surface's import of the alias is the importing line, as for a pure-Python package.
        assert report == {
            "first": [["DeprecationWarning", "Importing from vexa_core.utils.analyzer is deprecated. Use "
                       "vexa_core.schema.utils.analyzer instead.", report["surface"]]],
            "surface": report["surface"], "second": 0, "same": True}


class TestDeepSource:
    def test_deep_source_is_bounded_like_the_host_visitor(self, tmp_path):
        import ast
        import importlib.util
        import sys
        import threading

        # Calls nested in calls, each passing **kwargs on: a deep walk through the call handler.
        depth = 180
        body = "x"
        for _ in range(depth):
            body = f"f({body}, **kwargs)"
        path = tmp_path / "deep_source.py"
        path.write_text(f"def method(self, **kwargs):\n    return {body}\n")
        spec = importlib.util.spec_from_file_location("deep_source", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)

        class PlainVisitor(ast.NodeVisitor):
            def visit_Call(self, node):
                self.generic_visit(node)

        outcome = []

        def walk(analyse):
            try:
                analyse()
                outcome.append("done")
            except RecursionError:
                outcome.append("recursion")

        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(200)
        try:
            for analyse in (lambda: PlainVisitor().visit(ast.parse(path.read_text())),
                            lambda: analyze_method(Host, module.method)):
                thread = threading.Thread(target=walk, args=(analyse,))
                thread.start()
                thread.join()
        finally:
            sys.setrecursionlimit(limit)
        assert outcome == ["recursion", "recursion"]
        assert analyze_method(Host, module.method).full_pass_methods == ["f"] * depth
