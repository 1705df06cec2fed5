from ast import Call, NodeVisitor, Subscript
from collections.abc import Callable
from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field

class ParameterKind(StrEnum):
    POSITIONAL_ONLY = "positional_only"
    POSITIONAL_OR_KEYWORD = "positional_or_keyword"
    VAR_POSITIONAL = "var_positional"
    KEYWORD_ONLY = "keyword_only"
    VAR_KEYWORD = "var_keyword"

class ParameterInfo(BaseModel):
    kind: ParameterKind
    default: str | None = None
    annotation: str | None = None

class MethodSignature(BaseModel):
    parameters: dict[str, ParameterInfo]
    is_async: bool

class ArgUsages(BaseModel):
    required: list[str] = Field(default_factory=list)
    optional: list[str] = Field(default_factory=list)
    unresolvable: list[str] = Field(default_factory=list)

class RunArgumentUsageType(StrEnum):
    FULL_PASS = "full_pass"
    REQUIRED = "required"
    OPTIONAL = "optional"

class RunProfile(BaseModel):
    # The fields are required, but the constructor fills every one it is not given with a new empty value.
    arg_usages: ArgUsages
    full_pass_methods: list[str]
    method_signatures: dict[str, MethodSignature]
    def __init__(
        self,
        *,
        arg_usages: ArgUsages = ...,
        full_pass_methods: list[str] = ...,
        method_signatures: dict[str, MethodSignature] = ...,
    ) -> None: ...

class RunAnalyzer(NodeVisitor):
    cls: type
    profile: RunProfile
    def __init__(self, cls: type) -> None: ...
    def visit_Call(self, node: Call) -> None: ...
    def visit_Subscript(self, node: Subscript) -> None: ...

def analyze_method(cls: type, method: Callable[..., Any]) -> RunProfile: ...
