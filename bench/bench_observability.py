"""Capture-domain reads and scopes, and the tracer accessor, against the same behaviour in plain Python."""

import threading
from contextlib import ExitStack, contextmanager
from contextvars import ContextVar

from harness import compare

from vexa_core.observability import (
    ComponentIOCaptureConfig,
    capture_content,
    get_component_io_capture_config,
    get_tracer,
    override_component_io_capture,
)


def python_domain(default):
    """The obvious closure-based domain: a lock-guarded process-wide value and a context-variable scope."""
    state = {"config": default}
    lock = threading.Lock()
    scope = ContextVar("python_domain", default=None)

    def normalize(config):
        if config is None:
            return default
        if isinstance(config, dict):
            return type(default)(**config)
        if isinstance(config, type(default)):
            return config
        raise TypeError("config must be None, a dict, or a config")

    def get():
        scoped = scope.get()
        if scoped is not None:
            return scoped
        with lock:
            return state["config"]

    @contextmanager
    def override(config=None):
        token = scope.set(normalize(config))
        try:
            yield
        finally:
            scope.reset(token)

    return get, override, normalize


def python_capture_content(registry, registry_lock):
    """The obvious multi-domain scope: a registry snapshot, every value checked, then an ExitStack."""

    @contextmanager
    def capture_content(**domain_configs):
        with registry_lock:
            snapshot = dict(registry)
        overrides = []
        for name, value in domain_configs.items():
            try:
                override, normalize = snapshot[name]
            except KeyError:
                raise KeyError(f"no registered content-capture domain {name!r}") from None
            overrides.append(override(normalize(value)))
        with ExitStack() as stack:
            for cm in overrides:
                stack.enter_context(cm)
            yield

    return capture_content


_tracer = None
_tracer_lock = threading.Lock()


def python_get_tracer():
    global _tracer
    if _tracer is not None:
        return _tracer
    with _tracer_lock:
        if _tracer is None:
            from opentelemetry import trace

            _tracer = trace.get_tracer("vexa-core", "0.0.0")
    return _tracer


def run():
    python_get, python_override, python_normalize = python_domain(ComponentIOCaptureConfig())
    python_capture = python_capture_content({"component_io_capture": (python_override, python_normalize)},
                                            threading.Lock())
    scoped = ComponentIOCaptureConfig(capture_output=True)

    def native_scope():
        with override_component_io_capture(scoped):
            get_component_io_capture_config()

    def python_scope():
        with python_override(scoped):
            python_get()

    def native_capture():
        with capture_content(component_io_capture=scoped):
            pass

    def python_capture_one():
        with python_capture(component_io_capture=scoped):
            pass

    with override_component_io_capture(scoped), python_override(scoped):
        scoped_read = compare("get config inside an override scope", get_component_io_capture_config, python_get,
                              number=200000)
    get_tracer()
    python_get_tracer()
    return [
        compare("get config (process-wide, under the domain lock)", get_component_io_capture_config, python_get,
                number=200000),
        scoped_read,
        compare("override scope with one read", native_scope, python_scope, number=50000),
        compare("capture_content of one domain", native_capture, python_capture_one, number=50000),
        compare("get_tracer after creation", get_tracer, python_get_tracer, number=200000),
    ]
