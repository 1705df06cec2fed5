// vexa_core.schema.graph: nodes, directed edges and the graphs that hold them
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// `Field(default_factory=lambda: str(uuid4()))` of one class: a factory per class, as each class
/// body would write its own lambda. `uuid4` is read from the module when called.
nb::object uuid_text_field(nb::handle globals, const std::string &qualname) {
    // Each call of the returned factory produces str(uuid4()), so every instance created without
    // an id gets a fresh one. The qualname is "<class qualname>.<lambda>".
    nb::object factory = function({.name = "<lambda>", .qualname = qualname + ".<lambda>"},
                                  captures(nb::borrow(globals)), [](Args &, nb::handle globals) -> nb::object {
                                      // `uuid4` is looked up in the module's globals on every call
                                      // rather than being captured once.
                                      return nb::str(module_global(globals, "uuid4")());
                                  });
    // `Field` is also read from the module, so the factory must be created after `from_import` has
    // run.
    return module_global(globals, "Field")(nb::arg("default_factory") = factory);
}

// ---- Node ----

const char *const node_doc =
    "A node of a graph.\n"
    "\n"
    "Attributes:\n"
    "    id (str): The unique identifier of the node. Defaults to a random UUID.\n"
    "    type (str): The type or label of the node. Defaults to \"Node\".\n"
    "    metadata (dict[str, Any]): Extra data of the node. Defaults to an empty dictionary.";

// ---- Edge ----

const char *const edge_doc =
    "A directed relationship from a source node to a target node.\n"
    "\n"
    "Attributes:\n"
    "    id (str): The unique identifier of the edge. Defaults to a random UUID.\n"
    "    type (str): The type of the edge or relationship. Defaults to \"Edge\".\n"
    "    source_id (str): The id of the source node.\n"
    "    target_id (str): The id of the target node.\n"
    "    source_type (str | None): The type or label of the source node, so that consumers can resolve\n"
    "        it by type instead of scanning every node. Defaults to None.\n"
    "    target_type (str | None): The type or label of the target node, for the same purpose.\n"
    "        Defaults to None.\n"
    "    metadata (dict[str, Any]): Extra data of the edge. Defaults to an empty dictionary.";

// ---- Graph ----

const char *const graph_doc =
    "A graph made of nodes and the edges between them.\n"
    "\n"
    "Attributes:\n"
    "    id (str): The unique identifier of the graph. Defaults to a random UUID.\n"
    "    nodes (list[Node]): The nodes of the graph. Defaults to an empty list.\n"
    "    edges (list[Edge]): The edges of the graph. Defaults to an empty list.\n"
    "    metadata (dict[str, Any]): Extra data of the graph. Defaults to an empty dictionary.";

}  // namespace

void exec_schema_graph(nb::module_ &m) {
    m.doc() = "Defines the node, edge and graph schemas of graph-based implementations.";
    m.attr("uuid4") = import_from("uuid", "uuid4");
    from_import(m, "pydantic", {"BaseModel", "Field", "model_validator"});
    nb::object globals = m.attr("__dict__");

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object list_t = type_object(&PyList_Type);
    nb::object dict_t = type_object(&PyDict_Type);
    // dict[str, Any] is the metadata type shared by all three classes.
    nb::object metadata_t = dict_t[nb::make_tuple(str_t, import_from("typing", "Any"))];
    nb::object base = m.attr("BaseModel"), Field = m.attr("Field");
    // Each call makes a new Field whose dict factory gives every instance its own empty metadata
    // dict.
    auto metadata_field = [&] { return Field(nb::arg("default_factory") = dict_t); };

    ClassBuilder node("Node", nb::make_tuple(base), node_doc);
    node.annotate("id", str_t, uuid_text_field(globals, node.qualname()));
    node.annotate("type", str_t, nb::str("Node"));
    node.annotate("metadata", metadata_t, metadata_field());
    // Node is built and published before Graph is declared, because Graph's `nodes` annotation
    // needs the built class. The same holds for Edge.
    nb::object node_t = node.build();
    m.attr("Node") = node_t;

    ClassBuilder edge("Edge", nb::make_tuple(base), edge_doc);
    edge.annotate("id", str_t, uuid_text_field(globals, edge.qualname()));
    edge.annotate("type", str_t, nb::str("Edge"));
    // source_id and target_id have no default, so an Edge cannot be created without both.
    edge.annotate("source_id", str_t);
    edge.annotate("target_id", str_t);
    edge.annotate("source_type", str_t | nb::none(), nb::none());
    edge.annotate("target_type", str_t | nb::none(), nb::none());
    edge.annotate("metadata", metadata_t, metadata_field());
    nb::object edge_t = edge.build();
    m.attr("Edge") = edge_t;

    ClassBuilder graph("Graph", nb::make_tuple(base), graph_doc);
    graph.annotate("id", str_t, uuid_text_field(globals, graph.qualname()));
    // The list type as a factory gives each graph its own empty node and edge lists.
    graph.annotate("nodes", list_t[node_t], Field(nb::arg("default_factory") = list_t));
    graph.annotate("edges", list_t[edge_t], Field(nb::arg("default_factory") = list_t));
    graph.annotate("metadata", metadata_t, metadata_field());
    graph.method({.name = "_validate_edge_endpoints",
                  .doc = "Checks that every edge connects nodes of the graph.",
                  .params = {arg("self")},
                  .returns = nb::str("Graph")},
                 [](Args &a) -> nb::object {
                     nb::handle self = a[0];
                     nb::set node_ids;
                     // Node ids go into a set. Duplicate ids collapse into one entry, so this
                     // check does not detect them.
                     for (nb::handle node : self.attr("nodes")) node_ids.add(node.attr("id"));
                     // Edges are checked in list order, and the first edge with a missing endpoint
                     // raises. A graph with no edges always passes.
                     for (nb::handle edge : self.attr("edges")) {
                         nb::object source = edge.attr("source_id"), target = edge.attr("target_id");
                         // Both endpoints must be known ids. For example, with nodes "a" and "b",
                         // an edge a→b passes while an edge a→c fails.
                         if (node_ids.contains(source) && node_ids.contains(target)) continue;
                         nb::object id = edge.attr("id");
                         // %S formats each value with str(). For edge "e1" from "a" to "c" the
                         // message reads "Edge 'e1' references non-existent node(s):
                         // source_id='a', target_id='c'".
                         raise_format(PyExc_ValueError,
                                      "Edge '%S' references non-existent node(s): source_id='%S', target_id='%S'",
                                      id.ptr(), source.ptr(), target.ptr());
                     }
                     return nb::borrow(self);
                 });
    // mode="after" makes the validator see the nodes and edges as already built Node and Edge
    // objects.
    graph.decorate("_validate_edge_endpoints", m.attr("model_validator")(nb::arg("mode") = "after"));
    m.attr("Graph") = graph.build();
}
