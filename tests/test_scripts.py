"""The set-up scripts' early checks, and the README's commands run as a reader types them."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest
import uvicorn
from mcp.server.fastmcp import FastMCP

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
INSTALL_HINT = "install GCC 12 or later or Clang 16 or later"


def setup(tmp_path, *args, env=None):
    """Runs scripts/setup for a virtual environment under tmp_path; returns the process and that path."""
    venv = tmp_path / "venv"
    full_env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "CXX", "VIRTUAL_ENV")}
    full_env.update(VENV=str(venv), **(env or {}))
    result = subprocess.run([ROOT / "scripts" / "setup", *args], env=full_env, capture_output=True, text=True,
                            timeout=60)
    return result, venv


def commands_folder(tmp_path, links=(), scripts=()):
    """A folder for PATH holding links to the given commands (name, target) and small shell scripts."""
    folder = tmp_path / "bin"
    folder.mkdir(exist_ok=True)
    for name, target in links:
        (folder / name).symlink_to(target)
    for name, body in scripts:
        (folder / name).write_text("#!/bin/sh\n" + body + "\n")
        (folder / name).chmod(0o755)
    return folder


def interpreter(path):
    """(major, minor, micro, real executable) of a Python command, or None when it does not run."""
    try:
        out = subprocess.run([path, "-c", "import sys; print(*sys.version_info[:3], sys.executable)"],
                             capture_output=True, text=True, timeout=30).stdout.split()
    except OSError:
        return None
    return (int(out[0]), int(out[1]), int(out[2]), os.path.realpath(out[3])) if len(out) == 4 else None


def older_python():
    """An installed CPython older than 3.12, or None."""
    pyenv = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
    candidates = [shutil.which(f"python3.{m}") for m in range(11, 7, -1)]
    candidates += sorted(map(str, pyenv.glob("3.*/bin/python3")), reverse=True)
    for candidate in filter(None, candidates):
        found = interpreter(candidate)
        if found and (3, 8) <= found[:2] < (3, 12):
            return found
    return None


# --- the compiler comes first -------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["none on PATH", "CXX not found", "CXX without C++20"])
def test_missing_compiler_is_named_before_anything_is_created(tmp_path, case):
    if case == "none on PATH":
        folder = commands_folder(tmp_path, [(c, shutil.which(c)) for c in ("bash", "dirname")])
        env, expected = {"PATH": str(folder)}, "no C++ compiler found (c++, g++ or clang++ on PATH)"
    elif case == "CXX not found":
        env, expected = {"CXX": "no-such-c++"}, "CXX=no-such-c++: no such compiler on PATH"
    else:
        folder = commands_folder(tmp_path, scripts=[("old-c++", "exit 1")])
        env, expected = {"CXX": str(folder / "old-c++")}, f"{folder / 'old-c++'} does not compile C++20"
    result, venv = setup(tmp_path, "--testing", env=env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("setup: ")
    assert expected in result.stderr and INSTALL_HINT in result.stderr
    assert not venv.exists()


def test_cxx_is_honoured_when_no_compiler_is_on_path(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    folder = commands_folder(tmp_path, [(c, shutil.which(c)) for c in ("bash", "dirname")])
    result, venv = setup(tmp_path, "--check", env={"PATH": str(folder), "CXX": compiler,
                                                    "PYTHON": sys.executable})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"setup: C++ compiler {compiler}, Python {sys.version.split()[0]}")
    assert not venv.exists()


# --- the interpreter ------------------------------------------------------------------------------------

@pytest.mark.parametrize("form", ["minor", "full"])
def test_a_supported_version_is_found_by_minor_or_full_number(tmp_path, form):
    major, minor, micro, executable = interpreter(sys._base_executable)
    folder = commands_folder(tmp_path, [(f"python{major}.{minor}", executable)])
    version = f"{major}.{minor}" if form == "minor" else f"{major}.{minor}.{micro}"
    result, venv = setup(tmp_path, "--check", env={"PYTHON": version,
                                                    "PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"})
    assert result.returncode == 0, result.stderr
    assert f"Python {major}.{minor}.{micro} (" in result.stdout
    assert not venv.exists()


def test_an_installed_older_version_is_found_and_refused(tmp_path):
    found = older_python()
    if found is None:
        pytest.skip("no CPython older than 3.12 installed here")
    major, minor, micro, executable = found
    folder = commands_folder(tmp_path, [(f"python{major}.{minor}", executable)])
    result, venv = setup(tmp_path, "--testing", env={"PYTHON": f"{major}.{minor}",
                                                      "PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"})
    assert result.returncode == 1
    assert f"PYTHON={major}.{minor} is Python {major}.{minor}.{micro} (" in result.stderr
    assert "not supported: 3.12 or later is needed" in result.stderr
    assert not venv.exists()


def test_an_interpreter_without_headers_is_refused(tmp_path):
    # Answers set-up's questions as a 3.12 whose development files are not installed would.
    answers = ('case "$2" in *Python.h*) exit 1 ;; esac\n'
               '[ "$1" = -V ] && { echo "Python 3.12.9"; exit 0; }\n'
               'echo "3.12.9 yes $0"')
    folder = commands_folder(tmp_path, scripts=[("python-no-headers", answers)])
    result, venv = setup(tmp_path, env={"PYTHON": str(folder / "python-no-headers")})
    assert result.returncode == 1
    assert "Python 3.12.9 (" in result.stderr and "has no C headers (Python.h)" in result.stderr
    assert "apt install python3.12-dev" in result.stderr
    assert not venv.exists()


def test_an_absent_version_is_reported(tmp_path):
    result, venv = setup(tmp_path, env={"PYTHON": "3.12.999"})
    assert result.returncode == 1
    assert result.stderr.startswith("setup: no Python 3.12.999 found; scripts/pythons lists")
    assert not venv.exists()


# --- the build that follows -----------------------------------------------------------------------------

def other_minor_version():
    """A supported interpreter of another minor version than the one running these tests, or None."""
    listed = subprocess.run([ROOT / "scripts" / "pythons"], capture_output=True, text=True, timeout=60).stdout
    here = "%d.%d" % sys.version_info[:2]
    return next((line.split()[0] for line in listed.splitlines() if line.split()[0] != here), None)


@pytest.fixture
def environment(tmp_path):
    """A pip-less environment of the running interpreter whose build folder is build/<its name>/, removed
    afterwards. Set-up stops where it would compile, since the environment has no pip to build with."""
    venv = tmp_path / f".venv-setup-test-{os.getpid()}"
    subprocess.run([sys._base_executable, "-m", "venv", "--without-pip", venv], check=True, timeout=60)
    # The dependencies count as installed, so that a run goes straight to the build.
    (venv / ".vexa-deps-OFF").touch()
    build = ROOT / "build" / venv.name[1:]
    yield venv, build
    shutil.rmtree(build, ignore_errors=True)


def previous_build(venv, build, version, later=10):
    """A build folder that a build for that version left, `later` seconds after the environment was made."""
    tag = "cp" + version.replace(".", "")
    log = build / f"{tag}-{tag}-linux_x86_64" / ".ninja_log"
    log.parent.mkdir(parents=True)
    log.write_text("# ninja log v5\n")
    stamp = (venv / "pyvenv.cfg").stat().st_mtime + later
    os.utime(log, (stamp, stamp))


def setup_in(venv, *args, **env):
    full_env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "CXX", "VIRTUAL_ENV")}
    full_env.update(VENV=str(venv), **env)
    return subprocess.run([ROOT / "scripts" / "setup", *args], env=full_env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("case", ["first build", "later build", "environment made since the last build"])
def test_the_build_line_says_whether_everything_is_compiled(environment, case):
    venv, build = environment
    here = "%d.%d" % sys.version_info[:2]
    if case == "later build":
        previous_build(venv, build, here)
        expected = f"building the extension in build/{build.name} (only what changed)"
        would = f"would rebuild only what changed in build/{build.name}"
    elif case == "first build":
        previous_build(venv, build, other_minor_version() or "3.99")  # another version's build does not count
        expected = f"compiling the extension in build/{build.name} (the first build"
        would = f"would compile the whole extension in build/{build.name}"
    else:
        previous_build(venv, build, here, later=-3600)
        expected = f"compiling the whole extension again in build/{build.name}, for the new {venv}"
        would = f"would compile the whole extension again in build/{build.name}"
    checked = setup_in(venv, "--check")
    assert checked.returncode == 0, checked.stderr
    assert checked.stdout.rstrip().endswith(f"for {venv}, and {would}")
    result = setup_in(venv)
    assert result.returncode != 0 and "No module named pip" in result.stderr
    assert result.stdout.startswith(f"setup: {expected}") and result.stdout.count("\n") == 1, result.stdout


def test_an_environment_made_anew_for_another_version_compiles_everything(environment):
    # Its build folder for that version holds a build from before the environment held this version: the
    # new environment's headers are all newer than it.
    venv, build = environment
    other = other_minor_version()
    if other is None:
        pytest.skip("one minor version of Python installed here")
    previous_build(venv, build, other)
    result = setup_in(venv, "--check", PYTHON=other)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith(
        f"which holds Python {sys.version_info.major}.{sys.version_info.minor} and would be made anew, and would"
        f" compile the whole extension again in build/{build.name}")


# --- the README -----------------------------------------------------------------------------------------

BLOCKS = [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```", README, re.M | re.S)]

# Shell commands of the README that this suite does not run, by their start, with the reason.
NOT_RUN = {
    "scripts/quickstart": "a fresh checkout's full set-up and build",
    "scripts/test": "runs this suite",
    "scripts/bench": "runs for minutes",
    "pip install /path/to/vexa_core": "compiles the whole extension (and may download the build tools)",
    "pip wheel": "compiles the whole extension (and may download the build tools)",
    "pip install dist/": "needs the wheel of the line above",
    "pip uninstall": "would remove the package under test",
    "rm -rf": "deletes the checkout's environments and builds",
    "pytest -W": "run in a project of its own by test_warning_filters",
}


def shell_commands():
    for language, body in BLOCKS:
        if language == "sh":
            yield [re.sub(r"\s+#\s.*$", "", line) for line in body.splitlines() if line.strip()]


def in_this_environment(command):
    """The command with the README's environment .venv replaced by the one running these tests."""
    return command.replace(".venv/", f"{sys.prefix}/")


def test_every_block_is_of_a_known_kind():
    assert BLOCKS and {language for language, _ in BLOCKS} <= {"python", "sh", "toml"}


@pytest.mark.parametrize("commands", list(shell_commands()), ids=lambda commands: commands[0])
def test_shell_block_runs(tmp_path, commands):
    runnable = [in_this_environment(c) for c in commands if not any(c.startswith(p) for p in NOT_RUN)]
    if not runnable:
        pytest.skip("; ".join(f"{c}: {NOT_RUN[p]}" for c in commands for p in NOT_RUN if c.startswith(p)))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV", "LOG_FORMAT")}
    env["VENV"] = sys.prefix
    result = subprocess.run(["bash", "-euc", "\n".join(runnable)], cwd=ROOT, env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


PYTHON_BLOCKS = [body for language, body in BLOCKS if language == "python"]
# The adapter's example talks to an upstream server and serves on a port: test_adapter_example runs it with
# an upstream of its own and free ports.
ADAPTER_BLOCKS = [body for body in PYTHON_BLOCKS if "MCPServerAdapter(" in body]
STANDALONE_BLOCKS = [body for body in PYTHON_BLOCKS if body not in ADAPTER_BLOCKS]

# Runs after a block: a component and a tool, whose records the logging recipes are about.
RUN_BOTH = """
import asyncio
from vexa_core.schema import Component, main, tool

class Greeter(Component):
    @main
    async def greet(self, name: str) -> str:
        return "hello " + name

asyncio.run(Greeter().run(name="x"))
asyncio.run(tool(lambda a: a).invoke(a=1))
"""


def run_python(code, cwd, **settings):
    env = {k: v for k, v in os.environ.items() if k not in ("LOG_FORMAT", "COLUMNS")}
    env.update(settings)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("code", STANDALONE_BLOCKS, ids=lambda code: code.splitlines()[-1][:40])
def test_python_block_runs(tmp_path, code):
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr


def block_with(text):
    (code,) = [body for body in PYTHON_BLOCKS if text in body]
    return code


def test_quieting_recipe_quiets_components_and_tools(tmp_path):
    result = run_python(block_with("set_global_log_level") + RUN_BOTH, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    # The manager's level alone leaves the components' markers.
    result = run_python("import logging\nfrom vexa_core.logging import LoggerManager\n"
                        "LoggerManager().set_level(logging.WARNING)\n" + RUN_BOTH, tmp_path)
    assert "[Start 'Greeter']" in result.stdout and "Invoking tool" not in result.stdout


def test_file_recipe_takes_records_off_standard_output_and_writes_time_level_and_name(tmp_path):
    result = run_python(block_with("add_handler") + RUN_BOTH, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    logged = (tmp_path / "app.log").read_text().splitlines()
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
    assert any(re.fullmatch(stamp + r" DEBUG Greeter: \[Start 'Greeter'\]", line) for line in logged), logged
    assert any(re.fullmatch(stamp + r" INFO Tool: Invoking tool '<lambda>' .*", line) for line in logged), logged
    # Added as it is, the handler writes the bare message, as the README says.
    bare = block_with("add_handler").replace("log_file.setFormatter", "(lambda formatter: None)")
    (tmp_path / "bare").mkdir()
    result = run_python(bare + RUN_BOTH, tmp_path / "bare")
    assert result.returncode == 0, result.stderr
    assert "[Start 'Greeter']" in (tmp_path / "bare" / "app.log").read_text().splitlines()


def said_in_comments(code):
    """The lines a block's comments say its prints print, in order."""
    return re.findall(r"^ *print\(.*\)  # (.*)$", code, re.M)


def printed(result, said):
    return [line for line in result.stdout.splitlines() if line in said]


def test_python_blocks_print_what_their_comments_say(tmp_path):
    # The log records go to standard error in json mode, leaving the printed lines alone on standard output.
    for code in STANDALONE_BLOCKS:
        said = said_in_comments(code)
        if not said:
            continue
        result = run_python(code, tmp_path, LOG_FORMAT="json")
        assert result.returncode == 0, result.stderr
        assert printed(result, said) == said, result.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def search_upstream():
    """The upstream server of the adapter's example, on loopback: its URL."""
    upstream = FastMCP("upstream")

    @upstream.tool()
    def web_search(text: str, max_results: int = 10) -> str:
        if not text:
            raise ValueError("empty query")
        return f"{max_results} results for {text}"

    port = free_port()
    server = uvicorn.Server(uvicorn.Config(upstream.streamable_http_app(), host="127.0.0.1", port=port,
                                           log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 60
    while not server.started:
        assert thread.is_alive() and time.monotonic() < deadline, "the upstream server did not start"
        time.sleep(0.02)
    yield f"http://127.0.0.1:{port}/mcp"
    server.should_exit = True
    thread.join(60)


def test_adapter_example(tmp_path, search_upstream):
    """The adapter's example serves the upstream's tool under its new name and parameters, gives the client
    the result and the upstream's error as the README says, and ends once its serving task is cancelled."""
    (code,) = ADAPTER_BLOCKS
    port = free_port()
    # The README's upstream URL and the adapter's default port, as written there, become the test's own.
    for written, ours in [("http://127.0.0.1:8000/mcp", search_upstream),
                          ("adapter.serve()", f"adapter.serve(port={port})"),
                          ("http://127.0.0.1:7777/mcp", f"http://127.0.0.1:{port}/mcp")]:
        assert written in code
        code = code.replace(written, ours)
    said = said_in_comments(code)
    assert len(said) == 3
    result = run_python(code, tmp_path, LOG_FORMAT="json")
    assert result.returncode == 0, result.stderr
    assert printed(result, said) == said, result.stdout + result.stderr


def test_dynamic_component_warns_once_per_process_and_the_readme_line_hides_it(tmp_path):
    (hide,) = re.findall(r'`(LoggerManager\(\)\.get_logger\("MainMethodResolver\.DynamicComponent"\)[^`]*)`',
                         README.replace("\n", " "))
    code = RUN_BOTH + "for _ in range(2):\n    asyncio.run(Greeter.to_dynamic().run(name='y'))\n"
    # One line per record, on standard error.
    shown = run_python(code, tmp_path, LOG_FORMAT="simple")
    assert shown.stderr.count("Using legacy _run method for DynamicComponent.") == 1, shown.stderr
    hidden = run_python(f"import logging\nfrom vexa_core.logging import LoggerManager\n{hide}\n{code}", tmp_path,
                        LOG_FORMAT="simple")
    assert hidden.returncode == 0 and "[Start 'DynamicComponent']" in hidden.stderr
    assert "legacy" not in hidden.stderr


def test_mypy_settings_check_the_constructors_of_records_and_models(tmp_path):
    (toml,) = [body for language, body in BLOCKS if language == "toml" and "pydantic-mypy" in body]
    (tmp_path / "program.py").write_text(
        "from pydantic import BaseModel\nfrom vexa_core.schema import Chunk\n\n\nclass Note(BaseModel):\n"
        "    text: str\n    tag: str = ''\n\n\nChunk(content=1.5)\nNote(text='x', tga='y')\n")

    def errors(settings):
        (tmp_path / "pyproject.toml").write_text(settings)
        result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "program.py"], cwd=tmp_path,
                                capture_output=True, text=True, timeout=300)
        return re.findall(r"^program\.py:(\d+): error: .*\[(\S+)\]$", result.stdout, re.M)

    assert errors(toml) == [("10", "arg-type"), ("11", "call-arg")]
    assert errors(toml.replace("true", "false")) == []  # the plugin's defaults let both through


def test_warning_filters(tmp_path):
    (toml,) = [body for language, body in BLOCKS if language == "toml" and "filterwarnings" in body]
    (line,) = [c for commands in shell_commands() for c in commands if c.startswith("pytest -W")]
    imports = ["vexa_core.schema", "vexa_core.schema.tool", "vexa_core.schema.multimodal", "vexa_core.adapters",
               "vexa_core.adapters.mcp", "vexa_core.event", "vexa_core.utils"]
    (tmp_path / "test_imports.py").write_text(
        "import importlib\n\ndef test_imports():\n"
        + "".join(f"    importlib.import_module({name!r})\n" for name in imports))
    pytest_command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]

    def run(*args):
        return subprocess.run([*pytest_command, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)

    assert run("-W", "error").returncode == 1  # the imports do warn
    words = re.findall(r'"[^"]*"|\S+', line)[1:]
    assert run(*(w.strip('"') for w in words)).returncode == 0
    (tmp_path / "pyproject.toml").write_text(toml)
    result = run()
    assert result.returncode == 0, result.stdout
