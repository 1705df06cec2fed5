"""Runs every bench/bench_*.py module and prints each result as a ratio against its baseline.

Each module defines `run() -> list[harness.Result]`. Usage: bench/run.py [name-substring ...]
"""

import importlib
import pathlib
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))

filters = sys.argv[1:]
for path in sorted(here.glob("bench_*.py")):
    if filters and not any(f in path.stem for f in filters):
        continue
    module = importlib.import_module(path.stem)
    print(f"== {path.stem}")
    for result in module.run():
        print(result.line())
