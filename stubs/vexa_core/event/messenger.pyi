import re
from typing import Any, Final

from vexa_core.event.event_emitter import EventEmitter
from vexa_core.schema.component import Component

TEMPLATE_VALIDATOR_REGEX: Final[re.Pattern[str]]

class Messenger(Component):
    message: str
    is_template: bool
    variable_keys: list[str]
    def __init__(self, message: str, is_template: bool = True) -> None: ...
    # The main method: `run(event_emitter=..., state_variables=..., emit_kwargs=...)` reaches it.
    async def send_message(
        self,
        event_emitter: EventEmitter,
        state_variables: dict[str, Any] | None = None,
        emit_kwargs: dict[str, Any] | None = None,
    ) -> None: ...
