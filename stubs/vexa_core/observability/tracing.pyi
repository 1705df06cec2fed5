from typing import Final

from opentelemetry.trace import Tracer

class SpanAttribute:
    COMPONENT_NAME: Final = "vexa.component.name"
    COMPONENT_INPUT: Final = "vexa.component.input"
    COMPONENT_OUTPUT: Final = "vexa.component.output"
    ERROR_TYPE: Final = "error.type"

def get_tracer() -> Tracer: ...
