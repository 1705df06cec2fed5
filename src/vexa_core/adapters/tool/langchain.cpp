// vexa_core.adapters.tool.langchain: LangChain tools, as objects or dictionaries, converted to Tool records
#include <memory>
#include <utility>
#include <vector>

#include "runtime/globals.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object asyncio = interned("asyncio"), Tool = interned("Tool"), keys = interned("LangChainToolKeys");
    nb::object function_attrs = interned("LANGCHAIN_FUNCTION_ATTRS");
    nb::object extract_attribute_name = interned("_extract_attribute");
    nb::object get_func = interned("_get_langchain_tool_func"), get_input_schema = interned("_get_input_schema");
    nb::object copy = interned("copy"), functools = interned("functools"), Any = interned("Any");
    nb::object BaseModel = interned("BaseModel"), get_args = interned("get_args");
};
using GlobalsRef = State<const Globals>;

/// {"type": "object", "properties": {}}, new on every use so that no two tools share it.
nb::object default_input_schema() {
    nb::dict schema;
    schema["type"] = "object";
    schema["properties"] = nb::dict();
    return schema;
}

nb::object extract_attribute(nb::handle tool, nb::handle attr_name) {
    // Probed, then read, as hasattr and getattr would: a property of the tool runs twice.
    if (has_attr(tool, attr_name)) return steal(PyObject_GetAttr(tool.ptr(), attr_name.ptr()));
    nb::str get("get");
    if (has_attr(tool, get)) return tool.attr(get)(attr_name);
    return nb::none();
}

nb::object get_langchain_tool_func(const Globals &g, nb::handle tool) {
    nb::object extract = g[g.extract_attribute_name];
    for (nb::handle name : g[g.function_attrs]) {
        nb::object candidate = extract(tool, name);
        if (PyCallable_Check(candidate.ptr())) return candidate;
    }
    return nb::none();
}

nb::object get_input_schema(const Globals &g, nb::handle tool) {
    nb::object extract = g[g.extract_attribute_name], keys = g[g.keys];
    nb::object schema = extract(tool, keys.attr("ARGS_SCHEMA"));
    if (!schema.is_none()) return schema;
    // Without a schema of its own a LangChain tool advertises the parameters it works out itself (from
    // its _run, or the one text input of a single-input tool) as `args`. The copy keeps the record's
    // schema apart from the one LangChain caches for the tool.
    nb::object advertised = extract(tool, keys.attr("ARGS"));
    nb::object fallback = default_input_schema();
    if (PyDict_Check(advertised.ptr())) fallback["properties"] = g[g.copy].attr("deepcopy")(advertised);
    return fallback;
}

// ---- calling the implementation as LangChain does ----

/// Whether an annotation names a pydantic model anywhere in it: the model itself, or an argument of a
/// generic, union or Annotated form (`list[Point]`, `Point | None`, `dict[str, Point]`).
bool names_model(const Globals &g, nb::handle annotation) {
    RecursionGuard guard(" while reading an annotation");
    nb::object base_model = g[g.BaseModel];
    if (PyType_Check(annotation.ptr()) && check(PyObject_IsSubclass(annotation.ptr(), base_model.ptr()))) return true;
    for (nb::handle argument : g[g.get_args](annotation))
        if (names_model(g, argument)) return true;
    return false;
}

/// Whether LangChain's validation hands the implementation something other than what the caller
/// passed: an args_schema model with a field that holds models, which it gets as model instances.
bool has_model_arguments(const Globals &g, nb::handle args_schema) {
    if (!PyType_Check(args_schema.ptr()) || !check(PyObject_IsSubclass(args_schema.ptr(), g[g.BaseModel].ptr())))
        return false;
    for (nb::handle field : args_schema.attr("model_fields").attr("values")())
        if (names_model(g, field.attr("annotation"))) return true;
    return false;
}

using PreparedCall = std::pair<nb::tuple, nb::dict>;

/// The keyword arguments LangChain passes after validating a call through the tool's args_schema: the
/// validated value of each field the caller gave (by name or alias), and of each field with a default.
/// Not the fields that a schema made from a signature holds for *args and **kwargs: they default to
/// None and reach the function only when given.
PreparedCall validated_call(Args &a, nb::handle schema) {
    nb::dict kwargs = a.kw();
    nb::object result = schema.attr("model_validate")(kwargs);
    nb::object provided = result.attr("model_fields_set");
    nb::dict arguments;
    for (nb::handle item : schema.attr("model_fields").attr("items")()) {
        nb::object name = item[0], field = item[1];
        bool passed = contains(kwargs, name) || contains(provided, name);
        if (!passed && !name.equal(nb::str("args")) && !name.equal(nb::str("kwargs")))
            passed = !is_true(field.attr("is_required")());
        if (passed) arguments[name] = result.attr(name);
    }
    return {nb::tuple(), arguments};
}

[[noreturn, gnu::cold]] void raise_not_single_input(nb::handle name, Py_ssize_t given) {
    raise_format(PyExc_TypeError, "LangChain tool %R takes a single input (%zd given)", name.ptr(), given);
}

/// A single-input LangChain tool's call: its one argument, positional or keyword under any name (the
/// tool advertises it as `tool_input`), goes to the function as its one positional argument.
PreparedCall single_input_call(Args &a, nb::handle name) {
    auto inputs = nb::steal<nb::list>(check(PySequence_List(a.var().ptr())));
    inputs.extend(a.kw().values());
    if (inputs.size() != 1) raise_not_single_input(name, (Py_ssize_t) inputs.size());
    return {nb::make_tuple(nb::object(inputs[0])), nb::dict()};
}

template <auto prepare>
nb::object call_prepared(nb::handle func, nb::handle kept, Args &a) {
    auto [args, kwargs] = prepare(a, kept);
    return call_with(func, args, kwargs);
}

template <auto prepare>
Task await_prepared(nb::object func, nb::object kept, Args a) {
    co_return co_await call_prepared<prepare>(func, kept, a);
}

/// A function that calls `func` with what `prepare` makes of its arguments (`kept` is what `prepare`
/// needs besides them); a coroutine function when `func` is one, so that the record's is_async holds.
/// It wraps `func` as functools.wraps would: its name, docstring and signature are those of `func`.
template <auto prepare>
nb::object prepared_implementation(const Globals &g, nb::handle func, bool is_async, nb::handle kept,
                                   std::vector<Param> params) {
    FunctionSpec spec{.name = "_langchain_call",
                      .qualname = "from_langchain_tool.<locals>._langchain_call",
                      .module = g.module_name,
                      .params = std::move(params),
                      .returns = g[g.Any]};
    nb::object wrapper =
        is_async ? coroutine_function(std::move(spec), captures(nb::borrow(func), nb::borrow(kept)),
                                      [](Args a, const nb::object &func, const nb::object &kept) {
                                          return await_prepared<prepare>(func, kept, std::move(a));
                                      })
                 : function(std::move(spec), captures(nb::borrow(func), nb::borrow(kept)),
                            [](Args &a, nb::handle func, nb::handle kept) -> nb::object {
                                return call_prepared<prepare>(func, kept, a);
                            });
    g[g.functools].attr("update_wrapper")(wrapper, func);
    return wrapper;
}

/// The implementation, called as LangChain calls it where that differs from passing the keyword
/// arguments on unchanged: validated through an args_schema that holds models, so the function gets
/// model instances; or, for a single-input tool (no schema, its own `func` or `coroutine`, and the
/// one input it advertises), with that input as its positional argument. Any other implementation is
/// kept as it is, so that the record's `func` is the tool's own.
nb::object langchain_implementation(const Globals &g, nb::handle tool, nb::handle name, nb::handle func,
                                    bool is_async) {
    nb::object extract = g[g.extract_attribute_name], keys = g[g.keys];
    nb::object any = g[g.Any];
    nb::object args_schema = extract(tool, keys.attr("ARGS_SCHEMA"));
    if (has_model_arguments(g, args_schema))
        return prepared_implementation<validated_call>(g, func, is_async, args_schema, {varkw().ann(any)});
    if (!args_schema.is_none()) return nb::borrow(func);
    nb::object advertised = extract(tool, keys.attr("ARGS"));
    if (PyDict_Check(advertised.ptr()) && PyDict_Size(advertised.ptr()) == 1 &&
        (func.is(extract(tool, keys.attr("FUNC"))) || func.is(extract(tool, keys.attr("COROUTINE")))))
        return prepared_implementation<single_input_call>(g, func, is_async, name,
                                                          {varargs().ann(any), varkw().ann(any)});
    return nb::borrow(func);
}

nb::object from_langchain_tool(const Globals &g, nb::handle langchain_tool) {
    nb::object keys = g[g.keys];
    nb::object extract = g[g.extract_attribute_name];
    nb::object name = extract(langchain_tool, keys.attr("NAME"));
    if (!is_true(name)) raise(PyExc_ValueError, "LangChain tool must have a 'name' attribute or key.");
    nb::object description = extract(langchain_tool, keys.attr("DESCRIPTION"));
    if (!is_true(description)) raise(PyExc_ValueError, "LangChain tool must have a 'description' attribute or key.");
    nb::object func = g[g.get_func](langchain_tool);
    nb::object input_schema = g[g.get_input_schema](langchain_tool);
    nb::object is_async = func.is_none() ? nb::object(nb::bool_(false))
                                         : nb::object(g[g.asyncio].attr("iscoroutinefunction")(func));
    if (!func.is_none()) func = langchain_implementation(g, langchain_tool, name, func, is_true(is_async));
    return g[g.Tool](nb::arg("name") = name, nb::arg("description") = description,
                     nb::arg("input_schema") = input_schema, nb::arg("func") = func, nb::arg("is_async") = is_async);
}

}  // namespace

void exec_adapters_tool_langchain(nb::module_ &m) {
    m.doc() = "LangChain tool adapter conversions.\n\nReferences:\n    NONE\n";
    m.attr("asyncio") = import("asyncio");
    m.attr("copy") = import("copy");
    m.attr("functools") = import("functools");
    from_import(m, "typing", {"Any", "Callable", "get_args"});
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("Tool") = import_from("vexa_core.schema.tool", "Tool");

    ClassBuilder keys("LangChainToolKeys", nb::make_tuple(), "Constants for LangChain tool attribute keys.");
    for (auto [name, value] : {std::pair{"FUNC", "func"}, {"COROUTINE", "coroutine"}, {"RUN", "_run"}, {"ARUN", "_arun"},
                               {"NAME", "name"}, {"DESCRIPTION", "description"}, {"ARGS_SCHEMA", "args_schema"},
                               {"ARGS", "args"}})
        keys.attr(name, nb::str(value));
    nb::object keys_class = keys.build();
    m.attr("LangChainToolKeys") = keys_class;
    m.attr("LANGCHAIN_FUNCTION_ATTRS") = nb::make_tuple(keys_class.attr("FUNC"), keys_class.attr("COROUTINE"),
                                                        keys_class.attr("RUN"), keys_class.attr("ARUN"));

    GlobalsRef g = make_state<Globals>(m);
    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object any = m.attr("Any"), callable = m.attr("Callable");
    nb::object schema_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, any)];
    def(m, {.name = "_extract_attribute",
            .doc = "Reads one part of a LangChain tool: its attribute of that name, else its `get` of that key, else None.",
            .params = {arg("tool").ann(any), arg("attr_name").ann(str_t)},
            .returns = any},
        [](Args &a) -> nb::object { return extract_attribute(a[0], a[1]); });
    def(m, {.name = "_get_langchain_tool_func",
            .doc = "Returns the tool's first callable implementation among func, coroutine, _run and _arun, or None.",
            .params = {arg("tool").ann(any)},
            .returns = callable | nb::none()},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return get_langchain_tool_func(*g, a[0]); });
    def(m, {.name = "_get_input_schema",
            .doc = "Returns the tool's args_schema; without one, the schema of an object with the properties the\n"
                   "tool advertises as `args`, or without properties.",
            .params = {arg("tool").ann(any)},
            .returns = schema_t},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return get_input_schema(*g, a[0]); });
    def(m, {.name = "from_langchain_tool",
            .doc = "Converts a LangChain tool (a tool object or a dictionary with the same keys) into a Tool.\n"
                   "\n"
                   "The Tool takes what the LangChain tool takes: arguments that its args_schema types as pydantic\n"
                   "models are validated into model instances before the function runs, and a single-input tool\n"
                   "takes its one input under any name, as LangChain hands it over.\n"
                   "\n"
                   "Raises:\n"
                   "    ValueError: When the tool has no name or no description.",
            .params = {arg("langchain_tool").ann(any)},
            .returns = m.attr("Tool")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return from_langchain_tool(*g, a[0]); });
}
