from collections.abc import Callable
from typing import Any, TypeVar

_T = TypeVar("_T", bound=Callable[..., Any])

def check_optional_packages(
    packages: str | list[str],
    error_message: str | None = None,
    install_instructions: str | None = None,
    extras: str | list[str] | None = None,
) -> None: ...

# A function comes back as the deprecation package's wrapper with the same signature, a class as the
# same class object (whose instantiation then warns).
def deprecated(
    deprecated_in: str, removed_in: str, current_version: str | None = None, details: str = ""
) -> Callable[[_T], _T]: ...
