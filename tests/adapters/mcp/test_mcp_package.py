"""The vexa_core.adapters.mcp package surface."""

import vexa_core.adapters.mcp as package
import vexa_core.adapters.mcp.mcp_server_adapter as module


def test_star_import_binds_the_adapter_names():
    namespace = {}
    exec("from vexa_core.adapters.mcp import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == [
        "MCPServerAdapter", "MCPToolAdapterConfig", "UpstreamToolError"]
    assert package.__all__ == ["MCPServerAdapter", "MCPToolAdapterConfig", "UpstreamToolError"]
    assert all(namespace[name] is getattr(module, name) for name in package.__all__)
    assert package.__doc__ == "MCP adapter module for deep research integration."
    assert not hasattr(module, "__all__")


def test_importing_it_loads_the_tool_converters_first(run_python):
    result = run_python(
        "import sys\n"
        "import vexa_core.adapters.mcp\n"
        "names = [n for n in sys.modules if n.startswith('vexa_core.adapters')]\n"
        "print(names.index('vexa_core.adapters.tool.mcp') < names.index('vexa_core.adapters.mcp'))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
