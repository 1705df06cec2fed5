import importlib.metadata
import textwrap
import threading
import time
import types

import pytest
from opentelemetry import trace as otel_trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from vexa_core.observability import tracing
from vexa_core.observability.tracing import SpanAttribute, get_tracer


@pytest.fixture
def exporter():
    return InMemorySpanExporter()


@pytest.fixture
def provider(monkeypatch, exporter):
    """A fresh tracer slot whose OpenTelemetry entry point is an SDK provider recording in memory."""
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    calls = []

    def get_tracer(*args):
        calls.append(args)
        return provider.get_tracer(*args)

    monkeypatch.setattr(tracing, "_tracer", None)
    monkeypatch.setattr(tracing, "trace", types.SimpleNamespace(get_tracer=get_tracer))
    return calls


class TestSpanAttribute:
    def test_keys(self):
        assert SpanAttribute.COMPONENT_NAME == "vexa.component.name"
        assert SpanAttribute.COMPONENT_INPUT == "vexa.component.input"
        assert SpanAttribute.COMPONENT_OUTPUT == "vexa.component.output"
        assert SpanAttribute.ERROR_TYPE == "error.type"
        assert type(SpanAttribute.COMPONENT_OUTPUT) is str

    def test_plain_class(self):
        assert SpanAttribute.__bases__ == (object,)
        assert SpanAttribute.__doc__ == "Span attributes for VEXA Core component instrumentation."
        assert SpanAttribute.__module__ == "vexa_core.observability.tracing"


class TestGetTracer:
    def test_scope_of_spans(self, provider, exporter):
        tracer = get_tracer()
        with tracer.start_as_current_span("probe"):
            pass
        [span] = exporter.get_finished_spans()
        assert span.instrumentation_scope.name == "vexa-core"
        assert span.instrumentation_scope.version == importlib.metadata.version("vexa-core")
        assert provider == [("vexa-core", importlib.metadata.version("vexa-core"))]

    def test_created_once(self, provider):
        first = get_tracer()
        assert get_tracer() is first and tracing._tracer is first
        assert len(provider) == 1

    def test_without_distribution_metadata(self, provider, exporter, monkeypatch):
        def missing(name):
            raise importlib.metadata.PackageNotFoundError(name)

        monkeypatch.setattr(tracing, "version", missing)
        with get_tracer().start_as_current_span("probe"):
            pass
        [span] = exporter.get_finished_spans()
        assert span.instrumentation_scope.version == "0.0.0"

    @pytest.mark.parametrize("where", ["version", "get_tracer"])
    def test_failure_leaves_it_unset(self, provider, monkeypatch, where):
        error = RuntimeError("unavailable")

        def fail(*args):
            raise error

        if where == "version":
            monkeypatch.setattr(tracing, "version", fail)
        else:
            monkeypatch.setattr(tracing, "trace", types.SimpleNamespace(get_tracer=fail))
        with pytest.raises(RuntimeError) as info:
            get_tracer()
        assert info.value is error
        assert tracing._tracer is None
        assert not tracing._tracer_lock.locked()
        monkeypatch.undo()

    def test_retry_after_failure(self, provider, monkeypatch):
        real = tracing.trace.get_tracer
        attempts = []

        def flaky(*args):
            attempts.append(args)
            if len(attempts) == 1:
                raise ConnectionError("first call fails")
            return real(*args)

        monkeypatch.setattr(tracing, "trace", types.SimpleNamespace(get_tracer=flaky))
        with pytest.raises(ConnectionError):
            get_tracer()
        tracer = get_tracer()
        assert tracer is tracing._tracer is get_tracer()
        assert len(attempts) == 2

    def test_concurrent_first_calls(self, provider, monkeypatch):
        real = tracing.trace.get_tracer

        def slow(*args):
            # Widens the window in which the other threads reach the lock.
            time.sleep(0.05)
            return real(*args)

        monkeypatch.setattr(tracing, "trace", types.SimpleNamespace(get_tracer=slow))
        barrier = threading.Barrier(8)
        results = []

        def call():
            barrier.wait()
            results.append(get_tracer())

        threads = [threading.Thread(target=call) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=10)
        assert len(results) == 8 and all(r is results[0] for r in results)
        assert len(provider) == 1

    def test_later_calls_do_not_take_the_lock(self, provider):
        first = get_tracer()
        results = []
        # The lock is not reentrant: a later call that took it would block here until the timeout.
        with tracing._tracer_lock:
            caller = threading.Thread(target=lambda: results.append(get_tracer()))
            caller.start()
            caller.join(timeout=10)
            blocked = caller.is_alive()
        caller.join(timeout=10)
        assert not blocked
        assert results == [first] and results[0] is first
        assert len(provider) == 1

    def test_signature(self):
        import inspect

        assert inspect.signature(get_tracer).return_annotation is otel_trace.Tracer
        assert tracing.__annotations__["_tracer"] == otel_trace.Tracer | None


class TestModule:
    def test_surface(self):
        assert tracing.__doc__.startswith("OpenTelemetry tracing helpers for VEXA Core.")
        assert tracing.trace is otel_trace
        assert tracing.version is importlib.metadata.version
        assert tracing.PackageNotFoundError is importlib.metadata.PackageNotFoundError
        assert not hasattr(tracing, "__all__")

    def test_global_provider_in_a_fresh_process(self, run_python):
        result = run_python(textwrap.dedent("""
            import importlib.metadata
            from opentelemetry import trace
            from opentelemetry.sdk.trace import TracerProvider
            from opentelemetry.sdk.trace.export import SimpleSpanProcessor
            from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
            from vexa_core.observability import tracing

            assert tracing._tracer is None
            exporter = InMemorySpanExporter()
            provider = TracerProvider()
            provider.add_span_processor(SimpleSpanProcessor(exporter))
            trace.set_tracer_provider(provider)
            with tracing.get_tracer().start_as_current_span("probe"):
                pass
            [span] = exporter.get_finished_spans()
            scope = span.instrumentation_scope
            assert scope.version == importlib.metadata.version("vexa-core"), scope.version
            print(scope.name)
        """))
        assert result.returncode == 0, result.stderr
        out = result.stdout
        assert out.strip() == "vexa-core"
