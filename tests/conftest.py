import os
import subprocess
import sys

import pytest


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
