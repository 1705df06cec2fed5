from collections.abc import Callable
from typing import Any, TypeVar

from typing_extensions import deprecated

_T = TypeVar("_T")

class MergerMethod:
    @staticmethod
    @deprecated("concatenate is deprecated as of 0.5.0 and will be removed in 0.6.0. Use vexa_core.utils.mergers.concatenate instead.")
    def concatenate(delimiter: str = "-") -> Callable[[list[Any]], str]: ...
    @staticmethod
    @deprecated("pick_first is deprecated as of 0.5.0 and will be removed in 0.6.0. Use vexa_core.utils.mergers.pick_first instead.")
    def pick_first(values: list[_T]) -> _T | None: ...
    @staticmethod
    @deprecated("pick_last is deprecated as of 0.5.0 and will be removed in 0.6.0. Use vexa_core.utils.mergers.pick_last instead.")
    def pick_last(values: list[_T]) -> _T | None: ...
    @staticmethod
    @deprecated("merge_overlapping_strings is deprecated as of 0.5.0 and will be removed in 0.6.0. Use vexa_core.utils.mergers.merge_overlapping_strings instead.")
    def merge_overlapping_strings(delimiter: str = "\n") -> Callable[[list[str]], str]: ...
