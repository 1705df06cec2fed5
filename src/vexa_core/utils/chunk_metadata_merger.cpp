// vexa_core.utils.chunk_metadata_merger: merges the metadata of several chunks key by key
#include "runtime/runtime.h"

using namespace vx;

namespace {

const char *const module_doc =
    "Defines a helper class to merge metadata from multiple chunks.\n"
    "\n"
    "Deprecated: this module will be removed in a future release. Use\n"
    "vexa_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead.";

// ---- ChunkMetadataMerger ----

const char *const chunk_metadata_merger_doc =
    "Merges the metadata of several chunks into one mapping.\n"
    "\n"
    "The result keeps `retained_keys`, or every key that all metadata share when none are given. The values\n"
    "of each kept key, in chunk order, are reduced by the merger that `merger_map` names for the key, else\n"
    "by `default_merger`. By default the first chunk's \"previous_chunk\" and the last chunk's \"next_chunk\"\n"
    "are kept, and the first value of every other key.";

/// set(keys()) of every metadata, intersected by the host's set.intersection, so an empty list fails
/// with the interpreter's own error for an intersection without operands.
nb::object common_keys(nb::handle metadatas) {
    // Each metadata contributes the set of its keys. Metadata with keys {a, b, c} and {b, c, d}
    // yield the two sets whose intersection is {b, c}.
    nb::list key_sets;
    for (nb::handle metadata : metadatas) key_sets.append(steal(PySet_New(metadata.attr("keys")().ptr())));
    nb::object intersection = type_object(&PySet_Type).attr("intersection");
    // All the sets are passed as positional arguments to the unbound set.intersection, so the
    // first set is the receiver. With a single metadata, the result is just its own key set.
    return call_with(intersection, steal(PyList_AsTuple(key_sets.ptr())), nb::handle());
}

// Backs _get_retained_keys. The configured retained_keys are used only when they are truthy, so
// None and an empty set both fall back to the keys that every metadata shares.
nb::object retained_keys(Args &a) {
    nb::handle self = a[0], metadatas = a[1];
    nb::object common = common_keys(metadatas);
    nb::object configured = self.attr("retained_keys");
    nb::object keys = is_true(configured) ? configured : common;
    // Set difference of the chosen keys and the shared keys. With retained_keys {"a", "x"} and
    // shared keys {"a", "b"}, missing is {"x"} and a ValueError names it. When keys were taken
    // from the shared set, missing is always empty.
    nb::object missing = steal(PyNumber_Subtract(keys.ptr(), common.ptr()));
    if (is_true(missing))
        raise_format(PyExc_ValueError, "The following keys are missing in the metadata: %S", missing.ptr());
    return keys;
}

// Backs merge. An empty or falsy list returns {} before any keys are computed, so common_keys
// never receives an empty list from this path.
nb::object merge(Args &a) {
    nb::handle self = a[0], metadatas = a[1];
    if (!is_true(metadatas)) return nb::dict();
    // The keys come through the attribute, so a subclass that overrides _get_retained_keys changes
    // which keys merge keeps.
    nb::object keys = self.attr("_get_retained_keys")(metadatas);
    nb::dict merged;
    // Keys come from set iteration, so the order of the result follows the set and not the order
    // of keys in any metadata.
    for (nb::handle key : keys) {
        nb::list values;
        // The values are listed in chunk order. Every key here has passed the retained-keys check,
        // so the lookup finds the key in each metadata.
        for (nb::handle metadata : metadatas) values.append(steal(PyObject_GetItem(metadata.ptr(), key.ptr())));
        // Both are read afresh for every key: a caller may rebind them between merges.
        nb::object merger_map = self.attr("merger_map");
        // A key named in merger_map uses its own merger. Every other key uses default_merger.
        nb::object merger = contains(merger_map, key) ? steal(PyObject_GetItem(merger_map.ptr(), key.ptr()))
                                                      : nb::object(self.attr("default_merger"));
        // The merger receives the whole list, for example [v1, v2, v3] for three chunks. Its
        // single return value becomes the key's merged value.
        merged[key] = merger(values);
    }
    return merged;
}

}  // namespace

void exec_utils_chunk_metadata_merger(nb::module_ &m) {
    m.doc() = module_doc;
    m.attr("DefaultChunkMetadata") = import_from("vexa_core.constants", "DefaultChunkMetadata");
    m.attr("deprecated") = import_from("vexa_core.utils.imports", "deprecated");
    from_import(m, "vexa_core.utils.mergers", {"pick_first", "pick_last"});
    nb::module_ typing = from_import(m, "typing", {"Any", "Callable"});
    nb::object globals = m.attr("__dict__");

    nb::object any = typing.attr("Any"), str_t = type_object(&PyUnicode_Type);
    nb::object list_t = type_object(&PyList_Type), dict_t = type_object(&PyDict_Type);
    nb::list merger_params;
    merger_params.append(list_t[any]);
    nb::object merger_t = typing.attr("Callable")[nb::make_tuple(merger_params, any)];
    nb::object metadata_t = dict_t[nb::make_tuple(str_t, any)];
    nb::object key_set_t = type_object(&PySet_Type)[str_t];

    // The class has no explicit bases.
    ClassBuilder cls("ChunkMetadataMerger", nb::make_tuple(), chunk_metadata_merger_doc);
    cls.method({.name = "__init__",
                .doc = "Sets the merger of each named key, the merger of the other keys and the keys to keep.\n"
                       "\n"
                       "An empty or missing `merger_func_map` gives the default map; a given map replaces it whole.",
                .params = {arg("self"), arg("merger_func_map").ann(dict_t[nb::make_tuple(str_t, merger_t)] | nb::none()) =
                                            nb::none(),
                           arg("default_merger_func").ann(merger_t | nb::none()) = nb::none(),
                           arg("retained_keys").ann(key_set_t | nb::none()) = nb::none()},
                .returns = nb::none()},
               captures(globals), [](Args &a, nb::handle globals) -> nb::object {
                   nb::handle self = a[0];
                   nb::object merger_map = nb::borrow(a[1]);
                   // Both None and an empty dict select the defaults: pick_first for the
                   // previous-chunk key and pick_last for the next-chunk key. A non-empty map
                   // replaces the defaults entirely, so a map that names one key gives up both
                   // default mergers.
                   if (!is_true(merger_map)) {
                       nb::object keys = module_global(globals, "DefaultChunkMetadata");
                       nb::dict defaults;
                       defaults[keys.attr("PREV_CHUNK_ID")] = module_global(globals, "pick_first");
                       defaults[keys.attr("NEXT_CHUNK_ID")] = module_global(globals, "pick_last");
                       merger_map = defaults;
                   }
                   self.attr("merger_map") = merger_map;
                   // A missing or falsy default merger falls back to pick_first.
                   self.attr("default_merger") =
                       is_true(a[2]) ? nb::borrow(a[2]) : module_global(globals, "pick_first");
                   // The keys are stored exactly as given, None included. _get_retained_keys
                   // treats None and an empty set alike.
                   self.attr("retained_keys") = a[3];
                   return nb::none();
               });
    // Only __init__ is wrapped, so the deprecation applies when an instance is constructed, not
    // when merge is called.
    cls.decorate("__init__",
                 module_global(globals, "deprecated")(
                     nb::arg("deprecated_in") = "0.5.0", nb::arg("removed_in") = "0.6.0",
                     nb::arg("details") =
                         "Use vexa_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger instead."));
    cls.method({.name = "merge",
                .doc = "Returns the merged metadata of `metadatas` as a new dictionary; {} for no metadata.\n"
                       "\n"
                       "Raises ValueError when a key to keep is missing from some metadata.",
                .params = {arg("self"), arg("metadatas").ann(list_t[metadata_t])},
                .returns = metadata_t},
               merge);
    cls.method({.name = "_get_retained_keys",
                .doc = "Returns the keys that `merge` keeps; ValueError when some metadata lacks one of them.",
                .params = {arg("self"), arg("metadatas").ann(list_t[metadata_t])},
                .returns = key_set_t},
               retained_keys);
    m.attr("ChunkMetadataMerger") = cls.build();
}
