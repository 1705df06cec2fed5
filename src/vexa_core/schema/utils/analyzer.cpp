// vexa_core.schema.utils.analyzer: reads a legacy _run method's source to learn how it uses its keyword arguments
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched `ast`, `inspect` or `textwrap` is seen.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object ast = interned("ast"), inspect = interned("inspect"), textwrap = interned("textwrap");
    nb::object run_profile = interned("RunProfile"), run_analyzer = interned("RunAnalyzer");
    nb::object kwargs = interned("kwargs"), self = interned("self"), get = interned("get");
    nb::object cls = interned("cls"), profile = interned("profile");
    nb::object get_key = interned("_get_key"), expr_to_text = interned("_expr_to_text");
    nb::object generic_visit = interned("generic_visit");
};
using GlobalsRef = State<const Globals>;

// The node class is looked up in the module's current `ast` on every call. A failing isinstance
// goes through `check`, and only a result of 1 counts as a match.
bool is_node(const Globals &g, nb::handle value, const char *kind) {
    return check(PyObject_IsInstance(value.ptr(), g[g.ast].attr(kind).ptr())) == 1;
}

/// `value == text` for a str `text`, without calling a non-str value's own comparison.
bool is_text(nb::handle value, nb::handle text) {
    // The str check comes first, so a non-str value is never compared. A str subclass still
    // passes, and `PyUnicode_Compare` returns 0 only for equal text.
    return PyUnicode_Check(value.ptr()) && PyUnicode_Compare(value.ptr(), text.ptr()) == 0;
}

/// `isinstance(value, ast.Name) and value.id == name`: the one way the analysis recognises a name.
bool is_plain_name(const Globals &g, nb::handle value, const nb::object &name) {
    // This short-circuits, so `id` is read only from a confirmed Name node.
    return is_node(g, value, "Name") && is_text(value.attr("id"), name);
}

/// Appends `key` to `usages.<list>` unless it is empty or the mapping's own name.
void record_key(const Globals &g, nb::handle profile, const char *list, nb::handle key) {
    // An empty key is dropped. A key equal to "kwargs" is also skipped, so `kwargs["kwargs"]`
    // records nothing.
    if (!is_true(key)) return;
    if (is_text(key, g.kwargs)) return;
    // `list` is "required" or "optional", chosen by the caller (subscript or `get`).
    profile.attr("arg_usages").attr(list).attr("append")(key);
}

/// Records the key that `key_node` stands for in `usages.<list>`, or its text in `unresolvable` when
/// the key cannot be resolved (a ValueError of `_get_key`; other errors pass out).
void record_key_of(const Globals &g, nb::handle self, const char *list, nb::handle key_node) {
    nb::object key;
    try {
        // `_get_key` is looked up on the instance, so a subclass override is used.
        key = self.attr(g.get_key)(key_node);
    } catch (nb::python_error &e) {
        // Only ValueError becomes an unresolvable entry. For example, `kwargs[name]` makes
        // `_get_key` raise "Variable key not supported", and the text "name" is stored under
        // unresolvable whichever list was asked for.
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object text = self.attr(g.expr_to_text)(key_node);
        self.attr(g.profile).attr("arg_usages").attr("unresolvable").attr("append")(text);
        return;
    }
    record_key(g, self.attr(g.profile), list, key);
}

/// The `full_pass_methods` entry of a call that passes `**kwargs` on, or null for a callee that names no
/// method (a subscript, the result of another call, a lambda): such a call is skipped, not fatal.
nb::object full_pass_entry(const Globals &g, nb::handle self, nb::handle func) {
    // For a call on self, the name is qualified with the analyzed class. In class Foo,
    // `self.helper(**kwargs)` gives "Foo.helper", while `obj.process(**kwargs)` gives just
    // "process".
    if (is_node(g, func, "Attribute")) {
        nb::object attr = func.attr("attr");
        if (is_plain_name(g, func.attr("value"), g.self)) {
            nb::object class_name = self.attr(g.cls).attr("__name__");
            // `%S` takes str() of both the class name and the attribute.
            return steal(PyUnicode_FromFormat("%S.%S", class_name.ptr(), attr.ptr()));
        }
        return attr;
    }
    if (is_node(g, func, "Name")) return func.attr("id");
    // An empty object, which `visit_call` detects with `is_valid()`.
    return nb::object();
}

nb::object visit_call(const Globals &g, nb::handle self, nb::handle node) {
    // The walk recurses through the host's visitor and these handlers: each level is bounded as the
    // visitor's own recursion would be.
    RecursionGuard guard(" while analyzing a method's source");
    // The callee node is needed by both checks below.
    nb::object func = node.attr("func");
    for (nb::handle keyword : node.attr("keywords")) {
        // Only a `**kwargs` spread counts: `arg` is None only for `**expr`, and the expression
        // must be the plain name kwargs. Each such keyword appends one entry, so a call that
        // spreads kwargs twice lists its callee twice.
        if (!keyword.attr("arg").is_none() || !is_plain_name(g, keyword.attr("value"), g.kwargs)) continue;
        nb::object entry = full_pass_entry(g, self, func);
        if (entry.is_valid()) self.attr(g.profile).attr("full_pass_methods").attr("append")(entry);
    }
    // Only `kwargs.get(...)` with at least one positional argument records a key, and only from
    // the first argument; the default is ignored. Both `kwargs.get()` and `kwargs.get(key="a")`
    // record nothing.
    if (is_node(g, func, "Attribute") && is_plain_name(g, func.attr("value"), g.kwargs)) {
        nb::object attr = func.attr("attr");
        nb::object args = node.attr("args");
        if (is_text(attr, g.get) && is_true(args))
            record_key_of(g, self, "optional", args[0]);
    }
    // The children are visited after the call itself. Nested reads are still found: in
    // `kwargs.get(kwargs["a"])`, first the get and then the inner subscript is recorded.
    self.attr(g.generic_visit)(node);
    return nb::none();
}

nb::object visit_subscript(const Globals &g, nb::handle self, nb::handle node) {
    RecursionGuard guard(" while analyzing a method's source");
    // Only a subscript directly on the name kwargs is inspected. `self.kwargs["a"]` is not.
    if (is_plain_name(g, node.attr("value"), g.kwargs)) {
        // Assigning or deleting a key reads nothing.
        if (!is_node(g, node.attr("ctx"), "Load")) {
            // The subtree is still visited, so reads inside the key, as in `kwargs[kwargs["a"]] =
            // 1`, are recorded.
            self.attr(g.generic_visit)(node);
            return nb::none();
        }
        // A slice such as `kwargs["a":"b"]` is an ast.Slice. `_get_key` rejects it with the
        // unsupported-node ValueError, so its source text lands in unresolvable.
        record_key_of(g, self, "required", node.attr("slice"));
    }
    self.attr(g.generic_visit)(node);
    return nb::none();
}

[[noreturn, gnu::cold]] void raise_key_error(const char *prefix, nb::handle detail) {
    // The ValueError built here is the one `record_key_of` turns into an unresolvable entry. Any
    // other error type would escape the walk.
    nb::object message = steal(PyUnicode_FromFormat("%s%U", prefix, bounded_format(detail).ptr()));
    raise_object(steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr())));
}

nb::object get_key(const Globals &g, nb::handle node_arg) {
    // A plain str is passed through as the key unchanged.
    if (PyUnicode_Check(node_arg.ptr())) return nb::borrow(node_arg);
    if (is_node(g, node_arg, "Constant")) {
        nb::object value = node_arg.attr("value");
        if (PyUnicode_Check(value.ptr())) return value;
        // A non-str constant raises, so `kwargs[1]` is recorded as unresolvable.
        raise_key_error("Non-string constant: ", value);
    }
    if (is_node(g, node_arg, "Attribute")) raise_key_error("Attribute key not resolvable: ", node_arg.attr("attr"));
    if (is_node(g, node_arg, "Name")) raise_key_error("Variable key not supported: ", node_arg.attr("id"));
    // Each branch raises ValueError with a different prefix. Only a str or a string Constant
    // yields a key.
    raise_key_error("Unsupported AST node type for key extraction: ", type_of(node_arg));
}

nb::object expr_to_text(const Globals &g, nb::handle expr) {
    try {
        // `ast.unparse` gives the exact source form when it succeeds.
        return g[g.ast].attr("unparse")(expr);
    } catch (nb::python_error &e) {
        // Any Exception subclass falls back to the cases below. Exceptions outside Exception, such
        // as KeyboardInterrupt, are rethrown.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Fallback order: a Name gives its id, an Attribute its last attribute, a Constant a bounded
    // text of its value, and anything else its type name.
    if (is_node(g, expr, "Name")) return expr.attr("id");
    if (is_node(g, expr, "Attribute")) return expr.attr("attr");
    if (is_node(g, expr, "Constant")) return bounded_format(expr.attr("value"));
    return type_name_of(expr);
}

nb::object analyze_method(const Globals &g, nb::handle cls, nb::handle method) {
    // RunAnalyzer is looked up in the module namespace, so a replaced class there is used.
    nb::object analyzer = g[g.run_analyzer](cls);
    // Errors from `inspect.getsource`, as for a callable without source, pass out to the caller.
    nb::object source = g[g.inspect].attr("getsource")(method);
    // Dedent is needed because a method's source is indented inside its class body. Parsing it
    // as-is would fail with an indentation error.
    nb::object tree = g[g.ast].attr("parse")(g[g.textwrap].attr("dedent")(source));
    // `NodeVisitor.visit` dispatches each node to `visit_<ClassName>`, so Call and Subscript nodes
    // reach the handlers below and all others go to `generic_visit`.
    analyzer.attr("visit")(tree);
    return analyzer.attr(g.profile);
}

}  // namespace

void exec_schema_utils_analyzer(nb::module_ &m) {
    m.doc() = "An analyzer for the _run method of a component.";
    // `ast`, `inspect` and `textwrap` are stored as module attributes because the Globals lookups
    // read them from the module namespace.
    m.attr("ast") = import("ast");
    m.attr("inspect") = import("inspect");
    m.attr("textwrap") = import("textwrap");
    m.attr("StrEnum") = import_from("enum", "StrEnum");
    from_import(m, "typing", {"Any", "Callable"});
    from_import(m, "pydantic", {"BaseModel", "Field"});
    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;

    nb::object base_model = m.attr("BaseModel"), field = m.attr("Field"), any = m.attr("Any");
    nb::object str_t = type_object(&PyUnicode_Type), list_t = type_object(&PyList_Type),
               dict_t = type_object(&PyDict_Type), bool_t = type_object(&PyBool_Type);
    // `str | None`, the type of the optional text fields of ParameterInfo.
    nb::object optional_str = str_t | nb::none();
    nb::object str_list = list_t[str_t];

    // ---- ParameterKind ----
    nb::object parameter_kind = str_enum("ParameterKind",
                                         {{"POSITIONAL_ONLY", "positional_only"},
                                          {"POSITIONAL_OR_KEYWORD", "positional_or_keyword"},
                                          {"VAR_POSITIONAL", "var_positional"},
                                          {"KEYWORD_ONLY", "keyword_only"},
                                          {"VAR_KEYWORD", "var_keyword"}},
                                         "Enum representing the different kinds of parameters a method can have.");
    m.attr("ParameterKind") = parameter_kind;

    // ---- ParameterInfo ----
    ClassBuilder info("ParameterInfo", nb::make_tuple(base_model),
                      "Model representing information about a method parameter.\n"
                      "\n"
                      "Attributes:\n"
                      "    kind (ParameterKind): The kind of parameter.\n"
                      "    default (str | None): The text form of the default value, if any.\n"
                      "    annotation (str | None): The text form of the type annotation, if any.");
    info.annotate("kind", parameter_kind);
    info.annotate("default", optional_str, nb::none());
    info.annotate("annotation", optional_str, nb::none());
    nb::object parameter_info = info.build();
    m.attr("ParameterInfo") = parameter_info;

    // ---- MethodSignature ----
    ClassBuilder signature("MethodSignature", nb::make_tuple(base_model),
                           "Model representing the signature of a method.\n"
                           "\n"
                           "Attributes:\n"
                           "    parameters (dict[str, ParameterInfo]): The parameters of the method, by name.\n"
                           "    is_async (bool): Whether the method is asynchronous.");
    // `dict[str, ParameterInfo]`, keyed by parameter name.
    signature.annotate("parameters", dict_t[nb::make_tuple(str_t, parameter_info)]);
    signature.annotate("is_async", bool_t);
    nb::object method_signature = signature.build();
    m.attr("MethodSignature") = method_signature;

    // ---- ArgUsages ----
    ClassBuilder usages("ArgUsages", nb::make_tuple(base_model),
                        "Model representing the different types of argument usage in a run.\n"
                        "\n"
                        "Attributes:\n"
                        "    required (list[str]): Keys read from kwargs by subscript.\n"
                        "    optional (list[str]): Keys read from kwargs with get.\n"
                        "    unresolvable (list[str]): Source text of key expressions that are not string literals.");
    // `default_factory=list` gives every ArgUsages its own three lists, so profiles never share
    // them.
    for (const char *name : {"required", "optional", "unresolvable"})
        usages.annotate(name, str_list, field(nb::arg("default_factory") = list_t));
    nb::object arg_usages = usages.build();
    m.attr("ArgUsages") = arg_usages;

    // ---- RunArgumentUsageType ----
    m.attr("RunArgumentUsageType") =
        str_enum("RunArgumentUsageType", {{"FULL_PASS", "full_pass"}, {"REQUIRED", "required"}, {"OPTIONAL", "optional"}},
                 "Enum representing the different types of argument usage in a run.");

    // ---- RunProfile ----
    ClassBuilder profile("RunProfile", nb::make_tuple(base_model),
                         "Model representing the profile of a run.\n"
                         "\n"
                         "Attributes:\n"
                         "    arg_usages (ArgUsages): How the run uses the keys of its keyword arguments.\n"
                         "    full_pass_methods (list[str]): The methods that receive all keyword arguments.\n"
                         "    method_signatures (dict[str, MethodSignature]): The signatures of those methods.");
    // The class cell lets `__init__` call `super()` on the finished RunProfile class.
    nb::object profile_cell = profile.class_cell();
    profile.annotate("arg_usages", arg_usages);
    profile.annotate("full_pass_methods", str_list);
    profile.annotate("method_signatures", dict_t[nb::make_tuple(str_t, method_signature)]);
    profile.method({.name = "__init__",
                    .doc = "Initialize the RunProfile with the given data.",
                    .params = {arg("self"), varkw("data").ann(any)},
                    .returns = nb::none()},
                   captures(g, profile_cell), [](Args &a, const GlobalsRef & g, nb::handle profile_cell) -> nb::object {
                       nb::dict data = a.kw();
                       // Missing fields get fresh containers; any other keyword is dropped.
                       nb::dict fields;
                       // A missing `arg_usages` gets a new ArgUsages looked up in the module
                       // namespace at call time.
                       nb::object usages = data.contains("arg_usages") ? nb::object(data["arg_usages"])
                                                                        : module_global(g->dict, "ArgUsages")();
                       fields["arg_usages"] = usages;
                       fields["full_pass_methods"] =
                           data.contains("full_pass_methods") ? nb::object(data["full_pass_methods"]) : nb::list();
                       fields["method_signatures"] =
                           data.contains("method_signatures") ? nb::object(data["method_signatures"]) : nb::dict();
                       // Only the three collected fields are passed as keywords to the base
                       // model's `__init__`.
                       call_with(super_of(profile_cell, a[0]).attr("__init__"), nb::tuple(), fields);
                       return nb::none();
                   });
    m.attr("RunProfile") = profile.build();

    // ---- RunAnalyzer ----
    nb::object ast = m.attr("ast");
    // Deriving from `ast.NodeVisitor` supplies `visit` and `generic_visit`, which the handlers
    // below rely on to reach every node.
    ClassBuilder analyzer("RunAnalyzer", nb::make_tuple(ast.attr("NodeVisitor")),
                          "AST visitor that records how a method uses its keyword arguments.\n"
                          "\n"
                          "Attributes:\n"
                          "    cls (type): The class whose name prefixes full-pass calls on self.\n"
                          "    profile (RunProfile): The profile that the walk fills.");
    analyzer.method({.name = "__init__",
                     .doc = "Initialize the analyzer for a class.\n\nArgs:\n    cls (type): The analyzed class.",
                     .params = {arg("self"), arg("cls").ann(type_object(&PyType_Type))},
                     .returns = nb::none()},
                    captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                        a[0].attr(g->cls) = a[1];
                        // Each analyzer starts with its own empty RunProfile, which the walk fills
                        // and `analyze_method` returns.
                        a[0].attr(g->profile) = (*g)[g->run_profile]();
                        return nb::none();
                    });
    analyzer.method({.name = "visit_Call",
                     .doc = "Record full-pass calls and kwargs.get reads, then visit the call's children.",
                     .params = {arg("self"), arg("node").ann(ast.attr("Call"))},
                     .returns = nb::none()},
                    captures(g), [](Args &a, const GlobalsRef & g) { return visit_call(*g, a[0], a[1]); });
    analyzer.method({.name = "visit_Subscript",
                     .doc = "Record kwargs[...] reads, then visit the subscript's children.",
                     .params = {arg("self"), arg("node").ann(ast.attr("Subscript"))},
                     .returns = nb::none()},
                    captures(g), [](Args &a, const GlobalsRef & g) { return visit_subscript(*g, a[0], a[1]); });
    // `_get_key` and `_expr_to_text` are methods, not only C++ helpers, because `record_key_of`
    // calls them through the instance.
    analyzer.method({.name = "_get_key",
                     .doc = "Return the key text that a node stands for; ValueError when it is not a string literal.",
                     .params = {arg("self"), arg("node_arg").ann(ast.attr("expr") | str_t)},
                     .returns = str_t},
                    captures(g), [](Args &a, const GlobalsRef & g) { return get_key(*g, a[1]); });
    analyzer.method({.name = "_expr_to_text",
                     .doc = "Return a readable text of an expression.",
                     .params = {arg("self"), arg("expr").ann(ast.attr("AST"))},
                     .returns = str_t},
                    captures(g), [](Args &a, const GlobalsRef & g) { return expr_to_text(*g, a[1]); });
    m.attr("RunAnalyzer") = analyzer.build();

    // This is the entry point: it builds an analyzer for `cls`, walks the dedented source of
    // `method` and returns the filled profile.
    def(m,
        {.name = "analyze_method",
         .doc = "Analyze how a method uses its keyword arguments.\n"
                "\n"
                "Args:\n"
                "    cls (type): The class whose name prefixes full-pass calls on self.\n"
                "    method (Callable): The method whose source text is analyzed.\n"
                "\n"
                "Returns:\n"
                "    RunProfile: The profile of the method.",
         .params = {arg("cls").ann(type_object(&PyType_Type)), arg("method").ann(m.attr("Callable"))},
         .returns = m.attr("RunProfile")},
        captures(g), [](Args &a, const GlobalsRef & g) { return analyze_method(*g, a[0], a[1]); });
}
