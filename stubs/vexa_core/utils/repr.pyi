from typing import Final, TypeVar

T = TypeVar("T")

MAX_PREVIEW_LENGTH: Final = 25
MAX_ITEMS_PREVIEW: Final = 3

# A stand-in whose repr is short: the value itself, a cut text, a truncated sequence or mapping preview.
def get_value_repr(value: object) -> object: ...
