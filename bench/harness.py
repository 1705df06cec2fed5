"""Shared timing for the benchmarks: the library's path against a plain-Python baseline, same run."""

from __future__ import annotations

import asyncio
import gc
import time
from dataclasses import dataclass
from typing import Callable


@dataclass
class Result:
    name: str
    native: float  # seconds per call
    baseline: float
    target: float | None = None  # the ratio the benchmark aims at, if any

    @property
    def ratio(self) -> float:
        return self.native / self.baseline

    def line(self) -> str:
        target = "" if self.target is None else f"  (target <= {self.target:.2f})"
        return (f"{self.name:<60} native {self.native * 1e6:9.3f} us  baseline {self.baseline * 1e6:9.3f} us  "
                f"ratio {self.ratio:5.2f}{target}")


def _best(fn: Callable[[], None], number: int, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best / number


def compare(name: str, native: Callable[[], object], baseline: Callable[[], object], *, number: int = 10000,
            repeat: int = 7, target: float | None = None) -> Result:
    """Times `number` calls of each callable, interleaved over `repeat` rounds; keeps the best round."""

    def loop(fn):
        def run():
            for _ in range(number):
                fn()
        return run

    return _interleaved(name, loop(native), loop(baseline), number, repeat, target)


def _interleaved(name: str, native_run: Callable[[], None], baseline_run: Callable[[], None], number: int,
                 repeat: int, target: float | None) -> Result:
    """Warms both runs up, then alternates them so that drifting load hits both alike."""
    native_run()
    baseline_run()
    native_times, baseline_times = [], []
    for _ in range(repeat):
        native_times.append(_best(native_run, number, 1))
        baseline_times.append(_best(baseline_run, number, 1))
    return Result(name, min(native_times), min(baseline_times), target)


def compare_async(name: str, native: Callable[[], object], baseline: Callable[[], object], *, number: int = 10000,
                  repeat: int = 7, target: float | None = None) -> Result:
    """Like compare, for coroutine functions: `number` sequential awaits inside one event loop run."""

    def loop(fn):
        async def body():
            for _ in range(number):
                await fn()

        def run():
            asyncio.run(body())
        return run

    return _interleaved(name, loop(native), loop(baseline), number, repeat, target)
