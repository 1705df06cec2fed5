from collections.abc import Callable
from typing import Any

from vexa_core.schema.tool import Tool

# `function_declaration` is a Google ADK / google-genai FunctionDeclaration, or any object with the
# attributes `name`, `description` and (optionally) `parameters`. Those packages are not dependencies
# of vexa_core, so their types are not named here.
def from_google_function(function_declaration: Any, func: Callable[..., Any] | None = None) -> Tool: ...
