"""Component.run of a component whose main returns at once, against the same run steps in plain Python,
against LangChain's RunnableLambda, and, with the OpenTelemetry SDK recording spans, against the SDK's own
span around the same call."""

import logging
from functools import lru_cache

from harness import compare_async
from langchain_core.runnables import RunnableLambda
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from vexa_core.logging import LoggerManager
from vexa_core.observability import SpanAttribute, get_component_io_capture_config, get_tracer, tracing
from vexa_core.schema import Component, main


class Quick(Component):
    _default_log_level = logging.DEBUG

    @main
    async def answer(self, text):
        return text


class PlainComponent:
    """The same run steps written the obvious way in Python: logger gate, span, name attribute, capture
    configuration, markers, memoised main-method look-up, output capture."""

    _default_log_level = logging.DEBUG

    @property
    def _logger(self):
        try:
            return self._logger_instance
        except AttributeError:
            self._logger_instance = LoggerManager().get_logger(type(self).__name__)
            return self._logger_instance

    @classmethod
    @lru_cache(maxsize=None)
    def get_main(cls):
        return cls.answer

    async def run(self, **kwargs):
        event_emitter = kwargs.get("event_emitter")
        should_log = self._logger.isEnabledFor(self.__class__._default_log_level)
        should_process = should_log or event_emitter is not None
        with get_tracer().start_as_current_span(self.__class__.__name__) as span:
            span.set_attribute(SpanAttribute.COMPONENT_NAME, self.__class__.__name__)
            config = get_component_io_capture_config()
            if config.capture_input:
                raise AssertionError("capture is off in this benchmark")
            await self._emit_lifecycle_event(f"[Start {self.__class__.__name__!r}]", event_emitter,
                                             should_process=should_process, should_log=should_log)
            output = await self._execute_main(**kwargs)
            await self._emit_lifecycle_event(f"[Finished {self.__class__.__name__!r}]", event_emitter,
                                             should_process=should_process, should_log=should_log)
            if config.capture_output:
                raise AssertionError("capture is off in this benchmark")
            return output

    async def _execute_main(self, **kwargs):
        return await self.get_main()(self, **kwargs)

    async def _emit_lifecycle_event(self, message, event_emitter, *, should_process, should_log):
        if not should_process:
            return
        raise AssertionError("nothing is reported in this benchmark")

    async def answer(self, text):
        return text


def quiet(component):
    # Logger not enabled for the class default level: no marker is built or written.
    component._logger.setLevel(logging.INFO)
    return component


def run():
    component = quiet(Quick())
    plain = quiet(PlainComponent())
    results = [compare_async("Component.run vs plain Python run steps, same tracer",
                             lambda: component.run(text="x"), lambda: plain.run(text="x"), target=0.5)]

    async def answer(text):
        return text

    runnable = RunnableLambda(answer)
    results.append(compare_async("Component.run vs RunnableLambda.ainvoke", lambda: component.run(text="x"),
                                 lambda: runnable.ainvoke("x"), number=2000, target=0.05))

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    sdk_tracer = provider.get_tracer("bench")
    previous = tracing._tracer
    tracing._tracer = sdk_tracer
    try:
        async def sdk_span():
            with sdk_tracer.start_as_current_span("Quick"):
                return await Quick.answer(component, text="x")

        async def library_run():
            output = await component.run(text="x")
            exporter.clear()
            return output

        async def sdk_run():
            output = await sdk_span()
            exporter.clear()
            return output

        results.append(compare_async("Component.run vs SDK start_as_current_span around main (SDK spans)",
                                     library_run, sdk_run, number=5000, target=1.2))
    finally:
        tracing._tracer = previous
    return results
