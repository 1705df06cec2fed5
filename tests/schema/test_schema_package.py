import importlib

import vexa_core.schema as schema
from vexa_core.schema import chunk, context_config, event, graph


class TestSurface:
    def test_docstring(self):
        assert schema.__doc__ == "Modules concerning the schemas used throughout the Gen AI applications."

    def test_exports_are_the_module_objects(self):
        assert schema.Chunk is chunk.Chunk
        assert schema.ContextConfig is context_config.ContextConfig
        assert schema.Event is event.Event
        assert (schema.Edge, schema.Graph, schema.Node) == (graph.Edge, graph.Graph, graph.Node)
        # The package's `tool` is the decorator; the module of the same name is reached by its dotted name.
        tool_module = importlib.import_module("vexa_core.schema.tool")
        assert (schema.Tool, schema.tool, schema.load_mcp_tools) == (
            tool_module.Tool, tool_module.tool, tool_module.load_mcp_tools)

    def test_star_import_binds_all(self):
        namespace = {}
        exec("from vexa_core.schema import *", namespace)
        assert sorted(k for k in namespace if not k.startswith("__")) == sorted(schema.__all__)
        assert all(namespace[name] is getattr(schema, name) for name in schema.__all__)
