from enum import Enum, StrEnum
from logging import Logger
from typing import Final, TypeVar

from typing_extensions import deprecated

E = TypeVar("E", bound=Enum)

logger: Logger
SAFE_URL_SCHEMES: Final[tuple[str, ...]]
LOCALHOSTS: Final[tuple[str, ...]]

def is_valid_url(text: str) -> bool: ...
def validate_enum(enum_type: type[Enum], value: object) -> None: ...
@deprecated("`validate_string_enum` is deprecated and will be removed in v0.5. Use `validate_enum` instead.")
def validate_string_enum(enum_type: type[StrEnum], value: str) -> None: ...
