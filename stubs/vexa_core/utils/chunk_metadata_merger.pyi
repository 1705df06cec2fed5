from collections.abc import Callable
from typing import Any

from typing_extensions import deprecated

class ChunkMetadataMerger:
    merger_map: dict[str, Callable[[list[Any]], Any]]
    default_merger: Callable[[list[Any]], Any]
    retained_keys: set[str] | None
    @deprecated("ChunkMetadataMerger is deprecated as of 0.5.0 and will be removed in 0.6.0. Use vexa_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead.")
    def __init__(
        self,
        merger_func_map: dict[str, Callable[[list[Any]], Any]] | None = None,
        default_merger_func: Callable[[list[Any]], Any] | None = None,
        retained_keys: set[str] | None = None,
    ) -> None: ...
    def merge(self, metadatas: list[dict[str, Any]]) -> dict[str, Any]: ...
    # Called by merge as a method, so a subclass may override the choice of keys.
    def _get_retained_keys(self, metadatas: list[dict[str, Any]]) -> set[str]: ...
