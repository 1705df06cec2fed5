"""Quickstart: the shared vocabularies of vexa_core."""

from vexa_core.constants import EventLevel, EventType, LogMode

print("Event levels:", ", ".join(f"{level.name}={int(level)}" for level in EventLevel))
print("Event types:", ", ".join(EventType))
print("Log modes:", ", ".join(LogMode))
print("WARN is more severe than INFO:", EventLevel.WARN > EventLevel.INFO)
