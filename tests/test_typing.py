"""The shipped type stubs: they match the built module, checkers find them, and they describe it usefully."""

import ast
import builtins
import importlib
import json
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest
from pydantic import BaseModel

ROOT = Path(__file__).resolve().parents[1]
PROGRAMS = Path(__file__).resolve().parent / "typecheck"
BIN = Path(sys.executable).parent
STUBS = Path(sysconfig.get_paths()["purelib"]) / "vexa_core-stubs"


def run(args, cwd, timeout=900):
    return subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def marked_lines(program, checker):
    """The lines marked `# error`, and those marked `# error: <checker>`, which only that checker can see."""
    marks = ("# error", f"# error: {checker}")
    return {n for n, line in enumerate(program.read_text().splitlines(), 1) if line.rstrip().endswith(marks)}


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for the module's runs: the first one reads the dependencies' stubs, the others reuse them.
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(cache, program, *options):
    """Runs mypy --strict on one program; returns the completed process and the lines it reports errors on."""
    result = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", cache, *options,
                  program], cwd=cache)
    lines = {int(m.group(1)) for m in re.finditer(rf"^{re.escape(str(program))}:(\d+): error:", result.stdout, re.M)}
    return result, lines


def pyright(tmp_path, program, mode="standard"):
    """Runs basedpyright in a checking mode on one program; returns its diagnostics at error level."""
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": mode}))
    result = run([BIN / "basedpyright", "--outputjson", "--pythonpath", sys.executable, program], cwd=tmp_path)
    report = json.loads(result.stdout)
    return [d for d in report["generalDiagnostics"] if d["severity"] == "error"]


def readme_typed_examples():
    """The Python examples that a typed program copies: those of the README's first section, on components
    and tools, of its section on the MCP server adapter and of its section on types."""
    readme = (ROOT / "README.md").read_text()
    sections = [re.search(rf"^## {title}\n(.*?)^## ", readme, re.M | re.S).group(1)
                for title in ("Writing a component and a tool", "Serving an MCP server's tools under new names",
                              "Types")]
    return [code for section in sections for code in re.findall(r"^```python\n(.*?)^```", section, re.M | re.S)]


def stub_module_name(tree, path):
    parts = ["vexa_core", *path.relative_to(tree).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def stub_modules(tree):
    return {stub_module_name(tree, path) for path in tree.rglob("*.pyi")}


def stub_models():
    """Every record class the stubs declare: (runtime class, its class statement, the names the stub imports)."""
    for path in sorted(STUBS.rglob("*.pyi")):
        tree = ast.parse(path.read_text())
        module = importlib.import_module(stub_module_name(STUBS, path))
        imported = {alias.asname or alias.name: (node.module, alias.name)
                    for node in tree.body if isinstance(node, ast.ImportFrom) for alias in node.names}
        for node in tree.body:
            cls = getattr(module, node.name, None) if isinstance(node, ast.ClassDef) else None
            if isinstance(cls, type) and issubclass(cls, BaseModel):
                yield cls, node, imported


def stub_value(node, cls, imported):
    """The object a default written in a stub names: a literal, a tuple of them, or a (dotted) name that is the
    class's own, one the stub imports, or a builtin."""
    match node:
        case ast.Constant(value=value):
            return value
        case ast.Tuple(elts=items):
            return tuple(stub_value(item, cls, imported) for item in items)
        case ast.Name(id=name) if name in vars(cls):
            return getattr(cls, name)
        case ast.Name(id=name) if name in imported:
            module, attr = imported[name]
            return getattr(importlib.import_module(module), attr)
        case ast.Name(id=name):
            return getattr(builtins, name)
        case ast.Attribute(value=owner, attr=attr):
            return getattr(stub_value(owner, cls, imported), attr)
    raise AssertionError(f"unexpected default {ast.unparse(node)}")


def default_matches(value, runtime, cls, imported):
    """Whether the default a stub writes for a field (None: no default) is the field's default at run time."""
    if value is None:
        return runtime.is_required()
    if isinstance(value, ast.Call) and ast.unparse(value.func) == "Field":
        (factory,) = [keyword.value for keyword in value.keywords if keyword.arg == "default_factory"]
        if runtime.default_factory is None:
            return False
        if not isinstance(factory, ast.Lambda):
            return stub_value(factory, cls, imported) == runtime.default_factory
        # A literal is compared with what the runtime's factory makes; a call makes a fresh value (an id).
        return isinstance(factory.body, ast.Call) or ast.literal_eval(factory.body) == runtime.default_factory()
    return (not runtime.is_required() and runtime.default_factory is None
            and stub_value(value, cls, imported) == runtime.default)


class TestStubsMatchTheModule:
    def test_every_module_has_a_stub(self, public_modules):
        assert STUBS.is_dir(), "the stub package is not installed beside the extension"
        assert (STUBS / "py.typed").is_file()
        assert stub_modules(STUBS) == set(public_modules)

    def test_record_defaults_are_written_as_at_run_time(self):
        """pydantic's mypy plugin takes a field written `= ...` as required: every default is spelled out."""
        checked, wrong = set(), []
        for cls, stub, imported in stub_models():
            checked.add(cls.__name__)
            inherited = set().union(*(base.model_fields for base in cls.__bases__ if issubclass(base, BaseModel)))
            # pydantic makes no field of a name with a leading underscore: those are the records' other attributes.
            fields = {node.target.id: node.value for node in stub.body
                      if isinstance(node, ast.AnnAssign) and not node.target.id.startswith("_")
                      and not ast.unparse(node.annotation).startswith("ClassVar")}
            assert set(fields) == set(cls.model_fields) - inherited, cls
            wrong += [f"{cls.__name__}.{name}" for name, value in fields.items()
                      if not default_matches(value, cls.model_fields[name], cls, imported)]
        assert {"Chunk", "Event", "RetryConfig", "ComponentIOCaptureConfig", "MCPToolAdapterConfig"} <= checked
        assert wrong == []

    def test_stubtest_finds_no_difference(self, tmp_path):
        result = run([sys.executable, "-m", "mypy.stubtest", "vexa_core", "--allowlist",
                      ROOT / "stubs" / "stubtest-allowlist.txt"], cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr

    def test_stubgen_reads_every_module(self, tmp_path, public_modules):
        args = [a for name in public_modules for a in ("-m", name)]
        result = run([BIN / "stubgen", "-o", tmp_path / "out", *args], cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr
        assert stub_modules(tmp_path / "out" / "vexa_core") == set(public_modules)


class TestCheckersUseTheStubs:
    def test_documented_usage_is_clean(self, tmp_path, mypy_cache):
        result, lines = mypy(mypy_cache, PROGRAMS / "clean.py")
        assert result.returncode == 0 and not lines, result.stdout + result.stderr
        assert pyright(tmp_path, PROGRAMS / "clean.py") == []

    def test_documented_usage_is_clean_under_strict_basedpyright(self, tmp_path):
        """The strict mode infers list literals element by element; the tool lists still take later tools."""
        assert pyright(tmp_path, PROGRAMS / "clean.py", "strict") == []

    @pytest.mark.parametrize("settings", [
        "",
        "init_typed = true\ninit_forbid_extra = true\n",
        "init_typed = true\ninit_forbid_extra = true\nwarn_required_dynamic_aliases = true\n",
    ], ids=["defaults", "typed-init", "every-setting"])
    def test_documented_usage_is_clean_under_the_pydantic_plugin(self, tmp_path, settings):
        """pydantic's mypy plugin builds the records' constructors from the fields' declarations in the stubs,
        with its defaults, with the settings the README gives and with all of its settings."""
        config = tmp_path / "mypy.ini"
        config.write_text(f"[mypy]\nplugins = pydantic.mypy\n\n[pydantic-mypy]\n{settings}")
        # A cache of its own: the plugin takes part in what a cache entry depends on.
        result, lines = mypy(tmp_path, PROGRAMS / "clean.py", "--config-file", config)
        assert result.returncode == 0 and not lines, result.stdout + result.stderr

    def test_documented_usage_runs(self, tmp_path):
        """What the checkers accept works: the program runs to its end and awaits every coroutine it makes."""
        result = run([sys.executable, PROGRAMS / "clean.py"], cwd=tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "never awaited" not in result.stderr, result.stderr

    @pytest.mark.parametrize("example", readme_typed_examples(), ids=lambda code: code.splitlines()[-1][:40])
    def test_readme_examples_are_clean(self, tmp_path, mypy_cache, example):
        program = tmp_path / "example.py"
        program.write_text(example)
        result, lines = mypy(mypy_cache, program)
        assert result.returncode == 0 and not lines, result.stdout + result.stderr
        assert pyright(tmp_path, program) == pyright(tmp_path, program, "strict") == []

    def test_mistakes_are_reported_on_their_lines(self, tmp_path, mypy_cache):
        program = PROGRAMS / "mistakes.py"
        _, lines = mypy(mypy_cache, program)
        assert lines == marked_lines(program, "mypy")
        assert {d["range"]["start"]["line"] + 1 for d in pyright(tmp_path, program)} == marked_lines(program, "pyright")


def test_a_built_wheel_carries_the_stubs(tmp_path):
    """The wheel users install holds the stub package, and a checker in a clean environment finds it."""
    dist = tmp_path / "dist"
    build = run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-q", "-w", dist,
                 "-Ccmake.define.VEXA_CORE_TESTING=OFF", ROOT], cwd=tmp_path, timeout=1800)
    assert build.returncode == 0, build.stdout + build.stderr
    (wheel,) = dist.glob("vexa_core-*.whl")
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"vexa_core-stubs/py.typed", "vexa_core-stubs/__init__.pyi", "vexa_core-stubs/schema/chunk.pyi"} <= names
    assert not any(name.endswith(".py") for name in names)

    env = tmp_path / "env"
    assert run([sys.executable, "-m", "venv", "--without-pip", env], cwd=tmp_path).returncode == 0
    python = env / "bin" / "python"
    program = tmp_path / "uses_chunk.py"
    program.write_text("from vexa_core.schema import Chunk\n\n"
                       "def first(chunk: Chunk) -> None:\n    reveal_type(chunk.content)\n")
    check = [sys.executable, "-m", "mypy", "--python-executable", python, "--cache-dir", tmp_path / "cache", program]

    missing = run(check, cwd=tmp_path)
    assert "Cannot find implementation or library stub" in missing.stdout, missing.stdout

    install = run([sys.executable, "-m", "pip", "--python", python, "install", "--no-deps", "-q", wheel], cwd=tmp_path)
    assert install.returncode == 0, install.stdout + install.stderr
    found = run(check, cwd=tmp_path)
    revealed = re.search(r'Revealed type is "(.*)"', found.stdout)
    assert revealed and revealed.group(1).replace("builtins.", "") in ("str | bytes | None", "Union[str, bytes, None]"), found.stdout
    loaded = run([python, "-c", "import vexa_core; print(vexa_core.__spec__.origin)"], cwd=tmp_path)
    assert loaded.stdout.strip().endswith(".so"), loaded.stdout + loaded.stderr

    # The documented stubtest command passes on this build too, which lacks the test-only modules. The
    # environment borrows the suite's packages (dependencies, mypy) after its own, which come first.
    purelib = run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], cwd=tmp_path)
    (Path(purelib.stdout.strip()) / "suite.pth").write_text(str(Path(sysconfig.get_paths()["purelib"])) + "\n")
    probe = run([python, "-c", "import importlib.util as u, vexa_core; print(u.find_spec('vexa_core._testing'))"],
                cwd=tmp_path)
    assert probe.stdout.strip() == "None", probe.stdout + probe.stderr
    stubtest = run([python, "-m", "mypy.stubtest", "vexa_core", "--allowlist", ROOT / "stubs" / "stubtest-allowlist.txt"],
                   cwd=tmp_path)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
