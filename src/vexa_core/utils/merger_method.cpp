// vexa_core.utils.merger_method: the deprecated static-method facade over the merger functions
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- MergerMethod ----

/// One static method of the facade: the plain function under `deprecated(...)`, under staticmethod, so
/// each call through the class or an instance issues one warning and then reaches the private merger
/// function, which never warns.
void facade_method(ClassBuilder &cls, const nb::object &globals, const char *private_name, const char *details,
                   FunctionSpec spec) {
    // The name is copied first because spec is moved into cls.method below.
    std::string name = spec.name;
    nb::object target = interned(private_name);
    // Each facade method takes one argument, a[0], and passes it on alone. The private function is
    // looked up in the module globals at each call, so rebinding that global changes what the
    // facade reaches.
    cls.method(std::move(spec), captures(globals, target), [](Args &a, nb::handle globals, nb::handle target) -> nb::object {
        return module_global(globals, target)(a[0]);
    });
    // The deprecated_in and removed_in versions are the same for all four methods; only details
    // differs.
    nb::object decorator = module_global(globals, "deprecated")(
        nb::arg("deprecated_in") = "0.5.0", nb::arg("removed_in") = "0.6.0", nb::arg("details") = details);
    // The order matters: deprecated(...) wraps the plain function, and staticmethod then wraps
    // that result. Reversed, the deprecation decorator would receive a staticmethod object instead
    // of a function.
    cls.decorate(name.c_str(), decorator);
    cls.decorate(name.c_str(), type_object(&PyStaticMethod_Type));
}

}  // namespace

// deprecated and the private mergers must be module globals before any facade_method call, since
// the decorator is looked up by name while the class is being built.
void exec_utils_merger_method(nb::module_ &m) {
    m.doc() = "Defines a collection of merger methods.\n"
              "\n"
              "Deprecated: use the functions of vexa_core.utils.mergers directly.";
    m.attr("deprecated") = import_from("vexa_core.utils.imports", "deprecated");
    from_import(m, "vexa_core.utils.mergers",
                {"_build_merge_overlapping_strings", "_concatenate", "_pick_first", "_pick_last"});
    nb::module_ typing = from_import(m, "typing", {"Any", "Callable"});
    nb::object globals = m.attr("__dict__");

    nb::object any = typing.attr("Any"), callable = typing.attr("Callable");
    nb::object str_t = type_object(&PyUnicode_Type), list_t = type_object(&PyList_Type);
    nb::list any_params, str_params;
    any_params.append(list_t[any]);
    str_params.append(list_t[str_t]);

    // MergerMethod has no bases besides the default.
    ClassBuilder cls("MergerMethod", nb::make_tuple(), "Deprecated. Use functions from vexa_core.utils.mergers directly.");
    facade_method(cls, globals, "_concatenate", "Use vexa_core.utils.mergers.concatenate instead.",
                  {.name = "concatenate",
                   .doc = "Deprecated. Use vexa_core.utils.mergers.concatenate instead.",
                   .params = {arg("delimiter").ann(str_t) = nb::str("-")},
                   .returns = callable[nb::make_tuple(any_params, str_t)]});
    facade_method(cls, globals, "_pick_first", "Use vexa_core.utils.mergers.pick_first instead.",
                  {.name = "pick_first",
                   .doc = "Deprecated. Use vexa_core.utils.mergers.pick_first instead.",
                   .params = {arg("values").ann(list_t[any])},
                   .returns = any});
    facade_method(cls, globals, "_pick_last", "Use vexa_core.utils.mergers.pick_last instead.",
                  {.name = "pick_last",
                   .doc = "Deprecated. Use vexa_core.utils.mergers.pick_last instead.",
                   .params = {arg("values").ann(list_t[any])},
                   .returns = any});
    // Only the delimiter goes on: the merger keeps the builder's overlap defaults.
    facade_method(cls, globals, "_build_merge_overlapping_strings",
                  "Use vexa_core.utils.mergers.merge_overlapping_strings instead.",
                  {.name = "merge_overlapping_strings",
                   .doc = "Deprecated. Use vexa_core.utils.mergers.merge_overlapping_strings instead.",
                   .params = {arg("delimiter").ann(str_t) = nb::str("\n")},
                   .returns = callable[nb::make_tuple(str_params, str_t)]});
    // The class object is created only once all four methods are added and decorated.
    m.attr("MergerMethod") = cls.build();
}
