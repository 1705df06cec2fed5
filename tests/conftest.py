import io
import logging
import os
import pkgutil
import subprocess
import sys
import textwrap
import types
from unittest import mock

import pytest
from rich.console import Console


@pytest.fixture(scope="session")
def public_modules():
    """Every public dotted module of the library, found by walking the package as tools do."""
    import vexa_core

    names = {"vexa_core"}
    for info in pkgutil.walk_packages(vexa_core.__path__, "vexa_core."):
        if not any(part.startswith("_") for part in info.name.split(".")[1:]):
            names.add(info.name)
    return sorted(names)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for once-per-process behaviour); returns the completed process."""

    def run(code, env=None, timeout=60):
        full_env = dict(os.environ)
        full_env.pop("LOG_FORMAT", None)
        full_env.update(env or {})
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                              timeout=timeout)

    return run


def available_memory():
    """The bytes of memory the kernel can hand out without swapping, or None where it does not say."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def outcome(call):
    """What a call gives, to compare with what the same operation gives in Python: ("returned", value) or
    ("raised", exception type, text)."""
    try:
        return ("returned", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc))


@pytest.fixture
def run_python_with_memory(run_python):
    """Runs a snippet that builds values of several GiB in a fresh interpreter, so an abort fails the test
    and not the run; skips the test unless `gib` GiB are free. Returns the lines it printed."""

    def run(code, gib):
        available = available_memory()
        if available is None or available < gib * 2**30:
            pytest.skip(f"needs {gib} GiB of free memory")
        done = run_python(code, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        return done.stdout.splitlines()

    return run


# Defined first in the scripts of `run_hostile`: a key for a class dict (or a metaclass's) that hashes as a
# looked-up name and, once armed, moves an object to another class on its first comparison, collects the
# old class, now held by its own cycles alone unless the reader holds it, and fills the freed memory. It
# never compares equal, so the look-up goes on to the real entry. `outcome` is what a call gives; `show`
# prints a result apart from the library's log lines.
HOSTILE_KEY = """
import gc


def swapping_key(name, move):
    class Key(str):
        __hash__ = str.__hash__
        armed = False

        def arm(self):
            Key.armed = True
            return self

        def __eq__(self, other):
            if Key.armed:
                Key.armed = False
                move()
                gc.collect()
                Key.filler = [b"\\xff" * size for size in range(8, 2048, 8)]
            return False

    return Key(name)


def outcome(call):
    try:
        return ("returned", call())
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc))


def show(value):
    print("shown", repr(value))
"""


@pytest.fixture
def run_hostile(run_python):
    """Runs a script in a fresh interpreter, where a read of freed memory kills the process rather than
    the test run, with `swapping_key`, `outcome` and `show` defined; returns the texts it showed, once it
    exited 0."""

    def run(code):
        done = run_python(HOSTILE_KEY + code)
        assert done.returncode == 0, done.stderr
        return [line.removeprefix("shown ") for line in done.stdout.splitlines() if line.startswith("shown ")]

    return run


# Defined in the scripts of `run_throw_of_class_making_no_exception`, after their imports: calling `Thrown` makes an object
# that is no exception, and the class's repr, which the error's text formats first, moves that object to
# another class, collects the class it had and fills the freed memory with new classes. Without the made
# object's type name taken before the repr runs, the text reads the name of a freed class.
THROWN_CLASS_MAKING_NO_EXCEPTION = """
import asyncio
import gc


class Other:
    pass


class Meta(type):
    def __repr__(cls):
        made = state.pop("made", None)
        if made is not None:
            made.__class__ = Other
            gc.collect()
            state["filler"] = [type("Filler" + "_" * 20, (Other,), {}) for _ in range(100)]
        return "<Thrown>"


class Thrown(Exception, metaclass=Meta):
    def __new__(cls, *args):
        made = type("".join(["Not", "AnException"]), (), {})()
        state["made"] = made
        return made


async def thrown_text(throw):
    try:
        await throw(Thrown)
    except TypeError as exc:
        return str(exc)


state = {}
"""


@pytest.fixture
def run_throw_of_class_making_no_exception(run_python):
    """In a fresh interpreter, runs `imports`, then awaits `throw(Thrown)` twice with a collection between;
    returns the printed reprs of the two TypeError texts, once the process exited 0."""

    def run(imports, throw):
        show = "print(repr(asyncio.run(thrown_text(throw))))"
        done = run_python("\n".join([imports, THROWN_CLASS_MAKING_NO_EXCEPTION, f"throw = {throw}", show,
                                     "gc.collect()", show]))
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    return run


class PythonScript:
    """Runs a script file in a fresh interpreter and checks that it succeeded; unlike `run_python`, warnings
    and log records can point at a line of a real file (`result.script`)."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.count = 0

    def __call__(self, code, env=None, unset=("LOG_FORMAT", "FORCE_COLOR", "NO_COLOR", "COLUMNS", "TTY_COMPATIBLE")):
        self.count += 1
        script = self.tmp_path / f"script_{self.count}.py"
        script.write_text(textwrap.dedent(code))
        full_env = {k: v for k, v in os.environ.items() if k not in unset}
        full_env.update(env or {})
        result = subprocess.run([sys.executable, str(script)], env=full_env, capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr
        result.script = script
        return result


@pytest.fixture
def run_script(tmp_path):
    return PythonScript(tmp_path)


@pytest.fixture
def log_records():
    """Returns a function that starts recording the records of one named logger."""
    attached = []

    def record(name):
        records = []
        handler = logging.Handler(logging.DEBUG)
        handler.emit = records.append
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        attached.append((logger, handler))
        return records

    yield record
    for logger, handler in attached:
        logger.removeHandler(handler)


@pytest.fixture
def conflicting_component():
    """A fresh component class inheriting two different @main methods, and its two parents."""
    from vexa_core.schema import Component, main

    class A(Component):
        @main
        async def a(self, x=None):
            return "a"

    class B(Component):
        @main
        async def b(self, x=None):
            return "b"

    class Joined(A, B):
        pass

    return Joined


@pytest.fixture
def capture():
    """Points a printing handler's console at a buffer and returns the buffer. `ansi=True` renders colours
    as a terminal would (standard 16-colour codes); otherwise the text is plain."""

    def attach(handler, *, ansi=False, width=80):
        buffer = io.StringIO()
        handler.console = Console(file=buffer, highlight=False, width=width, force_terminal=ansi,
                                  color_system="standard" if ansi else None)
        return buffer

    return attach


@pytest.fixture
def ansi():
    """Returns a function rendering `text` in `style` through rich itself, as a terminal console writes it."""

    def render(text, style):
        buffer = io.StringIO()
        Console(file=buffer, force_terminal=True, color_system="standard", highlight=False, width=10_000).print(
            text, style=style, markup=False, emoji=False, end="")
        return buffer.getvalue()

    return render


class FailingOnce(io.StringIO):
    """A text stream whose first write raises `error` (a full disk, a reader gone); later writes succeed."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def write(self, text):
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return super().write(text)


class BreakingStream(io.StringIO):
    """A text stream whose writes raise what `fail` makes while it is set: a pipe whose reader leaves and comes back."""

    fail = None

    def write(self, text):
        if self.fail is not None:
            raise self.fail()
        return super().write(text)


class PipeLikeStream(BreakingStream):
    """A BreakingStream whose write of nothing succeeds while it fails, as a pipe's does whose reader has gone:
    nothing reaches the pipe."""

    def write(self, text):
        return 0 if not text else super().write(text)


# Failed writes, and whether they break the stream: a stream's break is reported once until a write to it
# succeeds again; any other failure once for each write.
WRITE_FAILURES = [
    pytest.param(lambda: BrokenPipeError(32, "Broken pipe"), True, id="reader gone"),
    pytest.param(lambda: ValueError("I/O operation on closed file."), True, id="closed"),
    pytest.param(lambda: OSError(28, "No space left on device"), False, id="disk full"),
    pytest.param(lambda: ValueError("I/O operation failed"), False, id="other value error"),
]


def writes_across_a_mend(fail):
    """Texts to write and what their writes raise: three fail, one succeeds ("mended"), two fail again."""
    return [("lost 1", fail), ("lost 2", fail), ("lost 3", fail), ("mended", None), ("lost 4", fail), ("lost 5", fail)]


def reported_across_a_mend(breaks):
    """The texts of `writes_across_a_mend` whose failure is reported: a break once on each side of the mend."""
    return ["lost 1", "lost 4"] if breaks else [f"lost {i}" for i in range(1, 6)]


class Called:
    """A callable object held as a class attribute: it has no __get__, so it is called as it is."""

    def __init__(self, method):
        self.method = method

    def __call__(self, *args):
        return self.method(*args)


class ContextManagers:
    """Context managers whose __enter__ and __exit__ (or the asynchronous pair) are held in different ways,
    recording how they are called. The `with` and `async with` statements give the expected calls."""

    WRAPPERS = {"function": lambda f: f, "staticmethod": staticmethod, "classmethod": classmethod,
                "callable object": Called, "enter only": lambda f: f}

    @staticmethod
    def recorder(trace, name, result, asynchronous):
        def method(*args):
            trace.append((name, args))
            if not asynchronous:
                return result

            async def later():
                return result

            return later()

        return method

    def make(self, kind, trace, *, asynchronous=False, suppress=False, value="value"):
        """A manager whose methods are held as `kind`; its __enter__ returns `value` and its __exit__
        `suppress`. "mock" is a MagicMock; "on the instance", "on the metaclass" and "enter only" are
        not context managers for the statements."""
        enter, exit = ("__aenter__", "__aexit__") if asynchronous else ("__enter__", "__exit__")
        if kind == "mock":
            manager = mock.MagicMock()
            getattr(manager, enter).return_value = value
            getattr(manager, exit).return_value = suppress
            return manager
        methods = {enter: self.recorder(trace, enter, value, asynchronous),
                   exit: self.recorder(trace, exit, suppress, asynchronous)}
        if kind == "on the instance":
            return types.SimpleNamespace(**methods)
        if kind == "on the metaclass":
            return type("Meta", (type,), methods)("Manager", (), {})()
        if kind == "enter only":
            del methods[exit]
        return type("Manager", (), {name: self.WRAPPERS[kind](method) for name, method in methods.items()})()

    def calls(self, manager, trace):
        """The recorded calls of `manager`, with the manager, its class, errors and tracebacks described so
        that two runs compare."""
        if isinstance(manager, mock.MagicMock):
            names = ("__enter__", "__exit__", "__aenter__", "__aexit__")
            trace = [(c[0], c[1]) for c in manager.mock_calls if c[0] in names]
        return self.described(tuple(trace), manager)

    def described(self, value, manager):
        if isinstance(value, tuple):
            return tuple(self.described(v, manager) for v in value)
        if value is manager:
            return "the manager"
        if value is type(manager):
            return "its class"
        if isinstance(value, type):
            return value.__name__
        if isinstance(value, BaseException):
            return repr(value)
        if isinstance(value, types.TracebackType):
            return "a traceback"
        return value


@pytest.fixture
def context_managers():
    return ContextManagers()
