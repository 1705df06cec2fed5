from collections.abc import Callable
from typing import Any

from pydantic import BaseModel

def generate_params_model(method: Callable[..., Any], class_name: str) -> type[BaseModel]: ...
