from typing import Any, type_check_only

# The schema fields of `Tool`. A constructor, also the one the checkers build for a subclass from the fields,
# takes a mapping or a model class, and the record gives back the mapping stored: `__set__` says what is taken,
# `__get__` what is read. `__set__` cannot say "or a model class": pydantic's mypy plugin types a subclass's
# field, read back, as `__set__`'s value, and a model class cannot be indexed as a schema is; `Any` beside the
# mapping takes it. They live in the package's root, which imports nothing of the package, so that their
# signatures are resolved when the plugin reads them (in the model's own module it would read them unresolved).
@type_check_only
class _InputSchemaField:
    def __get__(self, instance: object, owner: object, /) -> dict[str, Any]: ...
    def __set__(self, instance: object, value: dict[str, Any] | Any, /) -> None: ...

@type_check_only
class _OutputSchemaField:
    def __get__(self, instance: object, owner: object, /) -> dict[str, Any] | None: ...
    def __set__(self, instance: object, value: dict[str, Any] | Any | None, /) -> None: ...
