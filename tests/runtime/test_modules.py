import importlib
import importlib.util
import pkgutil
import subprocess
import sys

import pytest

import vexa_core


class TestImport:
    def test_root_alone_defines_nothing(self, run_python):
        r = run_python("import vexa_core; print(sorted(n for n in vars(vexa_core) if not n.startswith('__')),"
                       " vexa_core.__doc__)")
        assert r.stdout.strip() == "[] Provides fundamental components and utilities.", r.stderr

    def test_forms_of_import(self):
        from vexa_core.constants import LogMode
        mod = importlib.import_module("vexa_core.constants")
        assert mod.LogMode is LogMode
        assert vexa_core.constants is mod
        spec = importlib.util.find_spec("vexa_core.constants")
        assert spec.name == "vexa_core.constants" and spec.origin == vexa_core.__file__

    def test_module_attributes(self):
        import vexa_core._testing_pkg
        import vexa_core._testing_pkg.child as child
        import vexa_core.constants as constants
        assert constants.__name__ == "vexa_core.constants"
        assert constants.__package__ == "vexa_core"
        assert constants.__file__ == vexa_core.__file__
        assert constants.__spec__.name == "vexa_core.constants"
        assert constants.__loader__ is constants.__spec__.loader
        assert not hasattr(constants, "__path__")
        pkg = vexa_core._testing_pkg
        assert pkg.__package__ == "vexa_core._testing_pkg" and isinstance(pkg.__path__, list)
        assert child.__package__ == "vexa_core._testing_pkg"
        assert pkg.child is child and child.PARENT is pkg

    def test_unknown_module(self):
        with pytest.raises(ModuleNotFoundError, match="No module named 'vexa_core.nope'"):
            import vexa_core.nope  # noqa: F401
        assert importlib.util.find_spec("vexa_core.nope") is None
        with pytest.raises(ModuleNotFoundError):
            importlib.import_module("vexa_core.constants.deeper")

    def test_iter_modules(self):
        names = {m.name: m.ispkg for m in pkgutil.iter_modules(vexa_core.__path__)}
        assert names["constants"] is False and names["_testing_pkg"] is True
        import vexa_core._testing_pkg as pkg
        assert [(m.name, m.ispkg) for m in pkgutil.iter_modules(pkg.__path__, "p.")] == [("p.child", False)]

    def test_root_is_a_package_in_every_attribute(self):
        spec = vexa_core.__spec__
        assert vexa_core.__package__ == "vexa_core"
        assert spec.parent == "vexa_core"
        assert spec.submodule_search_locations == vexa_core.__path__ and len(vexa_core.__path__) == 1
        assert spec.origin == vexa_core.__file__
        assert importlib.util.resolve_name(".schema", vexa_core.__package__) == "vexa_core.schema"
        assert importlib.import_module(".constants", vexa_core.__package__) is vexa_core.constants

    def test_other_packages_unaffected(self):
        import json
        assert importlib.util.find_spec("json").origin == json.__file__


RACING_IMPORTS = """
import sys, threading
barrier = threading.Barrier(2)
errors = []
def first_import(name):
    barrier.wait()
    try:
        __import__(name)
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=first_import, args=(n,)) for n in ("vexa_core.constants", "vexa_core.exceptions")]
for t in threads: t.start()
for t in threads: t.join()
print(errors or "ok", sys.modules["vexa_core.constants"].LogMode.JSON, sys.modules["vexa_core.exceptions"].__name__)
"""


class TestConcurrentFirstImport:
    def test_two_threads_first_importing_two_submodules(self):
        processes = [subprocess.Popen([sys.executable, "-c", RACING_IMPORTS], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) for _ in range(50)]
        outcomes = []
        for p in processes:
            out, err = p.communicate(timeout=60)
            outcomes.append((out.strip(), err[-300:]))
        failures = [o for o in outcomes if o[0] != "ok json vexa_core.exceptions"]
        assert not failures, failures


class TestModuleBody:
    def test_runs_once_and_is_registered_before_it_runs(self, run_python):
        r = run_python(
            "import sys, importlib\n"
            "import vexa_core._testing_flaky as a\n"
            "b = importlib.import_module('vexa_core._testing_flaky')\n"
            "print(a is b, sys._vexa_flaky_runs, sys._vexa_flaky_in_sys_modules, a.VALUE)\n")
        assert r.stdout.split() == ["True", "1", "True", "42"], r.stderr

    def test_bodies_running_at_once_in_two_threads_name_their_own_module(self, run_python):
        r = run_python(
            "import importlib, sys, threading\n"
            "inside_b, release_b = threading.Event(), threading.Event()\n"
            "def hook(name):\n"
            "    if name.endswith('_a'):\n"
            "        sys._b = threading.Thread(target=importlib.import_module, args=('vexa_core._testing_hooked_b',))\n"
            "        sys._b.start()\n"
            "        inside_b.wait(10)\n"
            "    else:\n"
            "        inside_b.set()\n"
            "        release_b.wait(10)\n"
            "sys._vexa_hook = hook\n"
            "import vexa_core._testing_hooked_a as a\n"
            "release_b.set()\n"
            "sys._b.join()\n"
            "import vexa_core._testing_hooked_b as b\n"
            "print(a.probe.__module__, a.Probe.__module__, b.probe.__module__, b.Probe.__module__)\n")
        assert r.stdout.split() == ["vexa_core._testing_hooked_a"] * 2 + ["vexa_core._testing_hooked_b"] * 2, r.stderr

    def test_failing_body_leaves_no_module_and_runs_again(self, run_python):
        r = run_python(
            "import sys, vexa_core\n"
            "sys._vexa_flaky_fail = True\n"
            "try:\n"
            "    import vexa_core._testing_flaky\n"
            "except RuntimeError as e:\n"
            "    print('failed', e)\n"
            "print('vexa_core._testing_flaky' in sys.modules, hasattr(vexa_core, '_testing_flaky'))\n"
            "sys._vexa_flaky_fail = False\n"
            "import vexa_core._testing_flaky as m\n"
            "print(m.VALUE, sys._vexa_flaky_runs)\n")
        assert r.stdout.splitlines() == ["failed flaky body failed", "False False", "42 2"], r.stderr
