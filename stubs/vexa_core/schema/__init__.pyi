from vexa_core.schema.chunk import Chunk as Chunk
from vexa_core.schema.component import Component as Component
from vexa_core.schema.component import main as main
from vexa_core.schema.context_config import ContextConfig as ContextConfig
from vexa_core.schema.dynamic_component import DynamicComponent as DynamicComponent
from vexa_core.schema.dynamic_component import Lazy as Lazy
from vexa_core.schema.event import Event as Event
from vexa_core.schema.graph import Edge as Edge
from vexa_core.schema.graph import Graph as Graph
from vexa_core.schema.graph import Node as Node
from vexa_core.schema.tool import Tool as Tool
from vexa_core.schema.tool import load_mcp_tools as load_mcp_tools
from vexa_core.schema.tool import tool as tool

__all__ = [
    "Chunk",
    "Component",
    "ContextConfig",
    "DynamicComponent",
    "Edge",
    "Event",
    "Graph",
    "Lazy",
    "Node",
    "Tool",
    "load_mcp_tools",
    "main",
    "tool",
]
