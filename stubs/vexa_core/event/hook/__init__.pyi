from vexa_core.event.hook.json_stringify_event_hook import JSONStringifyEventHook as JSONStringifyEventHook

__all__ = ["JSONStringifyEventHook"]
