from typing import Any
from uuid import uuid4

from pydantic import BaseModel, Field

class Node(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    type: str = "Node"
    metadata: dict[str, Any] = Field(default_factory=dict)

class Edge(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    type: str = "Edge"
    source_id: str
    target_id: str
    source_type: str | None = None
    target_type: str | None = None
    metadata: dict[str, Any] = Field(default_factory=dict)

class Graph(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    nodes: list[Node] = Field(default_factory=list)
    edges: list[Edge] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
