import pickle
import re

import pydantic
import pytest

from vexa_core.schema import graph as graph_module
from vexa_core.schema.graph import Edge, Graph, Node

UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def edge_error(**kwargs):
    with pytest.raises(pydantic.ValidationError) as info:
        Graph(**kwargs)
    (error,) = info.value.errors()
    assert error["type"] == "value_error"
    return str(error["ctx"]["error"])


class TestRecords:
    @pytest.mark.parametrize("cls, kwargs", [(Node, {}), (Edge, {"source_id": "a", "target_id": "b"}), (Graph, {})])
    def test_fresh_ids(self, cls, kwargs):
        first, second = cls(**kwargs), cls(**kwargs)
        assert UUID_TEXT.match(first.id) and UUID_TEXT.match(second.id)
        assert first.id != second.id
        assert cls(id="given", **kwargs).id == "given"

    def test_defaults(self):
        node = Node()
        edge = Edge(source_id="a", target_id="b")
        graph = Graph()
        assert (node.type, node.metadata) == ("Node", {})
        assert (edge.type, edge.source_type, edge.target_type, edge.metadata) == ("Edge", None, None, {})
        assert (graph.nodes, graph.edges, graph.metadata) == ([], [], {})
        node.metadata["k"] = 1
        assert Node().metadata == {}

    def test_field_order(self):
        assert list(Node.model_fields) == ["id", "type", "metadata"]
        assert list(Edge.model_fields) == [
            "id", "type", "source_id", "target_id", "source_type", "target_type", "metadata",
        ]
        assert list(Graph.model_fields) == ["id", "nodes", "edges", "metadata"]

    @pytest.mark.parametrize("missing", ["source_id", "target_id"])
    def test_edge_endpoints_required(self, missing):
        kwargs = {"source_id": "a", "target_id": "b"}
        del kwargs[missing]
        with pytest.raises(pydantic.ValidationError) as info:
            Edge(**kwargs)
        assert info.value.errors()[0]["loc"] == (missing,)

    def test_id_factory_reads_uuid4_at_call_time(self, monkeypatch):
        monkeypatch.setattr(graph_module, "uuid4", lambda: "fixed")
        assert Node().id == "fixed"

    def test_mappings_become_records(self):
        graph = Graph(nodes=[{"id": "a"}], edges=[{"id": "e", "source_id": "a", "target_id": "a"}])
        assert isinstance(graph.nodes[0], Node) and isinstance(graph.edges[0], Edge)

    def test_pickle(self):
        graph = Graph(nodes=[Node(id="a")], edges=[Edge(source_id="a", target_id="a")])
        assert pickle.loads(pickle.dumps(graph)) == graph


class TestEndpoints:
    def test_first_dangling_edge_reported(self):
        message = edge_error(
            nodes=[Node(id="a"), Node(id="b")],
            edges=[
                Edge(id="e1", source_id="a", target_id="b"),
                Edge(id="e2", source_id="a", target_id="c"),
                Edge(id="e3", source_id="d", target_id="b"),
            ],
        )
        assert message == "Edge 'e2' references non-existent node(s): source_id='a', target_id='c'"

    def test_missing_source_names_both(self):
        message = edge_error(nodes=[Node(id="b")], edges=[Edge(id="e", source_id="x'y", target_id="b")])
        assert message == "Edge 'e' references non-existent node(s): source_id='x'y', target_id='b'"

    @pytest.mark.parametrize(
        "nodes, edges",
        [
            ([Node(id="a"), Node(id="a")], [Edge(source_id="a", target_id="a")]),
            (
                [Node(id="a", type="Person")],
                [Edge(source_id="a", target_id="a", source_type="Place", target_type="Thing")],
            ),
            ([], []),
        ],
    )
    def test_accepted(self, nodes, edges):
        assert Graph(nodes=nodes, edges=edges).edges == edges

    def test_only_checked_at_validation(self):
        graph = Graph(nodes=[Node(id="a")])
        graph.edges.append(Edge(source_id="a", target_id="nowhere"))
        assert graph.model_copy().edges[0].target_id == "nowhere"
