"""A cached DynamicComponent run (three literal and two lazy constructor arguments) against the same steps
written in plain Python: resolve the bindings, canonical cache key, per-key locked cache lookup, inner run."""

import asyncio
import logging
from collections import OrderedDict

from harness import compare_async

from vexa_core.schema import Component, DynamicComponent, Lazy

_UNSAFE = object()
_TAGS = {type(None): 0, bool: 1, int: 2, float: 3, str: 4, bytes: 5}


class Inner(Component):
    def __init__(self, model, temperature, tags, retries, style):
        self.model = model

    async def _run(self, **kwargs):
        return self.model


# ---- the baseline: the wrapper written the obvious way in Python ----

def sort_key(value):
    tag = _TAGS.get(type(value))
    if tag is not None:
        return (tag, "none" if value is None else value)
    if value and value[0] in ("tuple", "list", "set"):
        return (6, value[0], tuple(sort_key(item) for item in value[1]))
    if value and value[0] == "dict":
        return (6, "dict", tuple((sort_key(k), sort_key(v)) for k, v in value[1]))
    return (7, tuple(sort_key(item) for item in value))


def canonicalize(value):
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    if isinstance(value, (tuple, list)):
        items = tuple(canonicalize(item) for item in value)
        if any(item is _UNSAFE for item in items):
            return _UNSAFE
        return ("tuple" if isinstance(value, tuple) else "list", items)
    if isinstance(value, (set, frozenset)):
        items = [canonicalize(item) for item in value]
        return _UNSAFE if any(item is _UNSAFE for item in items) else ("set", tuple(sorted(items, key=sort_key)))
    if isinstance(value, dict):
        pairs = []
        for key, item in value.items():
            canonical_key, canonical_item = canonicalize(key), canonicalize(item)
            if canonical_key is _UNSAFE or canonical_item is _UNSAFE:
                return _UNSAFE
            pairs.append((canonical_key, canonical_item))
        pairs.sort(key=lambda pair: sort_key(pair[0]))
        return ("dict", tuple(pairs))
    return _UNSAFE


class PlainLazy:
    def __init__(self, name):
        self.name = name

    async def resolve(self, runtime_kwargs):
        if self.name not in runtime_kwargs:
            raise ValueError(f"Missing required runtime binding: {self.name}")
        return runtime_kwargs[self.name], {self.name}


class PlainDynamic(Component):
    def __init__(self, component_class, init_kwargs, concurrent):
        self.component_class, self.init_kwargs, self.concurrent = component_class, dict(init_kwargs), concurrent
        self.cache, self.locks, self.guard = OrderedDict(), {}, asyncio.Lock()

    async def _run(self, **kwargs):
        resolved, consumed, pending = {}, set(), []
        for key, value in self.init_kwargs.items():
            if isinstance(value, PlainLazy):
                pending.append((key, value.resolve(kwargs)))
            else:
                resolved[key] = value
        if self.concurrent:
            results = await asyncio.gather(*(coroutine for _, coroutine in pending))
        else:
            results = [await coroutine for _, coroutine in pending]
        for (key, _), (value, names) in zip(pending, results):
            resolved[key] = value
            consumed |= names
        key = (self.component_class, canonicalize(resolved))
        async with self.guard:
            lock = self.locks.get(key)
            if lock is None:
                lock = self.locks[key] = asyncio.Lock()
        try:
            async with lock:
                inner = self.cache.get(key)
                if inner is None:
                    inner = self.cache[key] = self.component_class(**resolved)
                self.cache.move_to_end(key)
        finally:
            async with self.guard:
                if self.locks.get(key) is lock and not lock.locked():
                    self.locks.pop(key, None)
        return await inner.run(**{k: v for k, v in kwargs.items() if k not in consumed})


LITERALS = {"temperature": 0.2, "tags": ["a", "b"], "retries": 3}


def run():
    # Lifecycle markers are logged only at the components' default level; the benchmark times the runs.
    Component.set_global_log_level(logging.WARNING)
    native = DynamicComponent(Inner, {**LITERALS, "model": Lazy.from_runtime("model"),
                                      "style": Lazy.from_runtime("style")}, cache_instances=True)
    bindings = {"model": PlainLazy("model"), "style": PlainLazy("style")}
    gathered = PlainDynamic(Inner, {**LITERALS, **bindings}, concurrent=True)
    sequential = PlainDynamic(Inner, {**LITERALS, **bindings}, concurrent=False)
    call = {"model": "m", "style": "s", "prompt": "hi"}
    return [
        compare_async("cached DynamicComponent.run against the steps in Python (gather)",
                      lambda: native.run(**call), lambda: gathered.run(**call), number=5000, target=0.5),
        compare_async("cached DynamicComponent.run against the steps in Python (sequential awaits)",
                      lambda: native.run(**call), lambda: sequential.run(**call), number=5000),
    ]
