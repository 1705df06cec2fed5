import importlib

import pytest

import vexa_core.adapters as adapters
import vexa_core.adapters.tool as tool_adapters


@pytest.mark.parametrize("package, doc, names", [
    ("vexa_core.adapters", "Adapters for external formats.", ["from_google_function", "from_langchain_tool"]),
    ("vexa_core.adapters.tool", "Tool adapters for external formats.",
     ["from_langchain_tool", "from_google_function", "from_mcp_tool"]),
])
def test_surface(package, doc, names):
    module = importlib.import_module(package)
    assert module.__doc__ == doc
    assert module.__all__ == names
    namespace = {}
    exec(f"from {package} import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(names)


def test_names_are_the_module_objects():
    modules = {name: importlib.import_module(f"vexa_core.adapters.tool.{name}")
               for name in ("google_adk", "langchain", "mcp")}
    assert tool_adapters.from_google_function is modules["google_adk"].from_google_function
    assert tool_adapters.from_langchain_tool is modules["langchain"].from_langchain_tool
    assert tool_adapters.from_mcp_tool is modules["mcp"].from_mcp_tool
    assert adapters.from_google_function is tool_adapters.from_google_function
    assert adapters.from_langchain_tool is tool_adapters.from_langchain_tool
    assert not hasattr(adapters, "from_mcp_tool")
    assert modules["mcp"].__doc__ == "MCP tool adapter conversions."


def test_importing_the_record_does_not_load_the_converters(run_python):
    result = run_python(
        "import sys\n"
        "from vexa_core.schema import Tool\n"
        "assert 'vexa_core.adapters' not in sys.modules\n"
        "Tool.from_langchain({'name': 'n', 'description': 'd'})\n"
        "assert {'vexa_core.adapters.tool.google_adk', 'vexa_core.adapters.tool.langchain',\n"
        "        'vexa_core.adapters.tool.mcp'} <= set(sys.modules)\n"
        "assert 'langchain_core' not in sys.modules and 'google.genai' not in sys.modules\n")
    assert result.returncode == 0, result.stderr
