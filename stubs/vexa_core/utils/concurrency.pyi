from vexa_core.concurrency import asyncify as asyncify
from vexa_core.concurrency import get_default_portal as get_default_portal
from vexa_core.concurrency import syncify as syncify

__all__ = ["asyncify", "get_default_portal", "syncify"]
