"""The shipped type stubs: they match the built module, checkers find them, and they describe it usefully."""

import json
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PROGRAMS = Path(__file__).resolve().parent / "typecheck"
BIN = Path(sys.executable).parent
STUBS = Path(sysconfig.get_paths()["purelib"]) / "vexa_core-stubs"


def run(args, cwd, timeout=900):
    return subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def marked_lines(program):
    return {n for n, line in enumerate(program.read_text().splitlines(), 1) if line.rstrip().endswith("# error")}


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for the module's runs: the first one reads the dependencies' stubs, the others reuse them.
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(cache, program):
    """Runs mypy --strict on one program; returns the completed process and the lines it reports errors on."""
    result = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", cache, program],
                 cwd=cache)
    lines = {int(m.group(1)) for m in re.finditer(rf"^{re.escape(str(program))}:(\d+): error:", result.stdout, re.M)}
    return result, lines


def pyright(tmp_path, program):
    """Runs basedpyright in the standard mode on one program; returns its diagnostics at error level."""
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "standard"}))
    result = run([BIN / "basedpyright", "--outputjson", "--pythonpath", sys.executable, program], cwd=tmp_path)
    report = json.loads(result.stdout)
    return [d for d in report["generalDiagnostics"] if d["severity"] == "error"]


def stub_modules(tree):
    names = set()
    for path in tree.rglob("*.pyi"):
        parts = ["vexa_core", *path.relative_to(tree).with_suffix("").parts]
        names.add(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


class TestStubsMatchTheModule:
    def test_every_module_has_a_stub(self, public_modules):
        assert STUBS.is_dir(), "the stub package is not installed beside the extension"
        assert (STUBS / "py.typed").is_file()
        assert stub_modules(STUBS) == set(public_modules)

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

    def test_mistakes_are_reported_on_their_lines(self, tmp_path, mypy_cache):
        program = PROGRAMS / "mistakes.py"
        expected = marked_lines(program)
        _, lines = mypy(mypy_cache, program)
        assert lines == expected
        assert {d["range"]["start"]["line"] + 1 for d in pyright(tmp_path, program)} == expected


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
