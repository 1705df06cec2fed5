"""Tool.invoke of an async function and the tool decorator, against the same steps written in plain Python.

The decorator's time is mostly pydantic's: building the two models and their JSON Schemas takes about nine
tenths of the plain-Python run, so its ratio cannot go much below 0.9 however fast the rest is.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
from typing import Any, Callable, get_type_hints

from harness import compare, compare_async
from pydantic import BaseModel, ConfigDict, Field, PrivateAttr, create_model, field_validator

from vexa_core.logging import LoggerManager
from vexa_core.schema import Tool, tool

ARGUMENTS_FIELDS = ("args", "arguments", "parameters")
TERMINATING_FIELDS = ("returns", "yields", "raises", "attributes", "examples", "notes")


def _schema(v, text, allow_none):
    if allow_none and v is None:
        return None
    if isinstance(v, dict):
        return v
    if isinstance(v, type) and issubclass(v, BaseModel):
        return v.model_json_schema()
    raise ValueError(text)


class PyTool(BaseModel):
    model_config = ConfigDict(validate_by_name=True, arbitrary_types_allowed=True)
    name: str
    input_schema: dict[str, Any] = Field(alias="inputSchema")
    description: str | None = None
    title: str | None = None
    output_schema: dict[str, Any] | None = Field(default=None, alias="outputSchema")
    annotations: dict[str, Any] | None = None
    meta: dict[str, Any] | None = Field(default=None, alias="_meta")
    func: Callable | None = None
    is_async: bool = False
    _logger_instance: logging.Logger | None = PrivateAttr(default=None)

    @field_validator("input_schema", mode="before")
    @classmethod
    def validate_input_schema(cls, v):
        return _schema(v, "input_schema must be a dict or Pydantic model", False)

    @field_validator("output_schema", mode="before")
    @classmethod
    def validate_output_schema(cls, v):
        return _schema(v, "output_schema must be None, a dict, or Pydantic model", True)

    @property
    def _logger(self):
        if not self._logger_instance:
            self._logger_instance = LoggerManager().get_logger(self.__class__.__name__)
        return self._logger_instance

    async def invoke(self, **kwargs):
        if self.func is None:
            raise ValueError(f"Tool {self.name!r} has no implementation function defined.")
        self._logger.info(f"Invoking tool {self.name!r} with params: {kwargs}")
        try:
            if self.is_async:
                result = await self.func(**kwargs)
            else:
                loop = asyncio.get_running_loop()
                result = await loop.run_in_executor(None, lambda: self.func(**kwargs))
            self._logger.info(f"Tool {self.name!r} completed successfully with result: {result}")
            return result
        except Exception as e:
            self._logger.error(f"Tool {self.name!r} failed with error: {e}")
            raise


def _extract_param_doc(docstring, param_name):
    if not docstring:
        return None
    in_section = False
    description = None
    for line in docstring.split("\n"):
        line = line.strip()
        if line.lower().startswith(ARGUMENTS_FIELDS):
            in_section = True
            continue
        if not in_section:
            continue
        if line.lower().startswith(TERMINATING_FIELDS):
            break
        if line.startswith(f"{param_name}:"):
            description = line[len(param_name) + 1:].strip()
            break
        if line.startswith(f"{param_name} ("):
            description = line[line.find(")") + 1:].strip()
            break
    if description is not None:
        description = description.lstrip(":").strip()
    return description


def _build_field_definitions(params, type_hints, tool_description=None):
    fields = {}
    for name, param in params.items():
        if param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            continue
        field_kwargs = {"default": ... if param.default is inspect.Parameter.empty else param.default}
        if tool_description:
            doc = _extract_param_doc(tool_description, name)
            if doc:
                field_kwargs["description"] = doc
        fields[name] = (type_hints.get(name, Any), Field(**field_kwargs))
    return fields


def py_tool(func):
    name = func.__name__
    description = inspect.cleandoc(func.__doc__) if func.__doc__ else None
    is_async = asyncio.iscoroutinefunction(func)
    params = inspect.signature(func).parameters
    hints = get_type_hints(func)
    fields = _build_field_definitions(params, hints, description)
    input_model = create_model(f"{func.__name__}_input", **fields)
    output_model = None
    if "return" in hints and hints["return"] is not type(None):
        output_model = create_model(f"{func.__name__}_output", result=(hints["return"], ...))
    instance = PyTool(name=name, description=description, title=None, input_schema=input_model,
                      output_schema=output_model, func=func, is_async=is_async)
    for attr, fallback in (("__name__", name), ("__qualname__", name), ("__module__", __name__),
                           ("__doc__", description), ("__wrapped__", func)):
        object.__setattr__(instance, attr, getattr(func, attr, fallback))
    return instance


def search(query: str, limit: int = 10, offset: int = 0, exact: bool = False, language: str | None = None) -> list[str]:
    """Searches the catalogue.

    Args:
        query: The text to look for.
        limit (int): At most this many results.
        offset (int): Results to skip.
        exact (bool): Whether to match the whole text.
        language (str, optional): Only results in this language.

    Returns:
        The matching titles.
    """
    return []


async def answer(x):
    return x


def run():
    native_tool = Tool(name="answer", input_schema={}, func=answer, is_async=True)
    plain_tool = PyTool(name="answer", input_schema={}, func=answer, is_async=True)
    for t in (native_tool, plain_tool):
        t._logger.setLevel(logging.WARNING)
    assert py_tool(search).input_schema == tool(search).input_schema
    try:
        return [
            compare_async("Tool.invoke(x=1) of an async function, logger at WARNING",
                          lambda: native_tool.invoke(x=1), lambda: plain_tool.invoke(x=1), number=20000, target=0.5),
            compare("@tool on a five-parameter function with a docstring", lambda: tool(search),
                    lambda: py_tool(search), number=200, target=0.8),
        ]
    finally:
        for t in (native_tool, plain_tool):
            t._logger.setLevel(logging.NOTSET)
