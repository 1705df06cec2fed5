from typing_extensions import deprecated

from vexa_core.schema.chunk import Chunk
from vexa_core.utils.repr import MAX_PREVIEW_LENGTH as MAX_PREVIEW_LENGTH

def format_chunk_for_logging(
    chunk: Chunk, rank: int | None = None, include_score: bool = True, include_metadata: bool = True
) -> str: ...
@deprecated(
    "format_chunk_message is deprecated as of 0.4.0 and will be removed in 0.5.0. Use format_chunk_for_logging instead."
)
def format_chunk_message(
    chunk: Chunk, rank: int | None = None, include_score: bool = True, include_metadata: bool = True
) -> str: ...
