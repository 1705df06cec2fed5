// vexa_core.adapters.tool.langchain: LangChain tools, as objects or dictionaries, converted to Tool records
#include <memory>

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
};
using GlobalsRef = std::shared_ptr<const Globals>;

/// {"type": "object", "properties": {}}, new on every use so that no two tools share it.
nb::object default_input_schema() {
    nb::dict schema;
    schema["type"] = "object";
    schema["properties"] = nb::dict();
    return schema;
}

/// hasattr(obj, name) for a name given as a str.
bool has_attribute(nb::handle obj, nb::handle name) {
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (!text) raise_pending();
    return optional_attr(obj, text).is_valid();
}

nb::object extract_attribute(nb::handle tool, nb::handle attr_name) {
    // Probed, then read, as hasattr and getattr would: a property of the tool runs twice.
    if (has_attribute(tool, attr_name)) return steal(PyObject_GetAttr(tool.ptr(), attr_name.ptr()));
    nb::str get("get");
    if (has_attribute(tool, get)) return tool.attr(get)(attr_name);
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
    nb::object schema = g[g.extract_attribute_name](tool, g[g.keys].attr("ARGS_SCHEMA"));
    if (schema.is_none()) return default_input_schema();
    return schema;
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
    return g[g.Tool](nb::arg("name") = name, nb::arg("description") = description,
                     nb::arg("input_schema") = input_schema, nb::arg("func") = func, nb::arg("is_async") = is_async);
}

}  // namespace

void exec_adapters_tool_langchain(nb::module_ &m) {
    m.doc() = "LangChain tool adapter conversions.\n\nReferences:\n    NONE\n";
    m.attr("asyncio") = import("asyncio");
    from_import(m, "typing", {"Any", "Callable"});
    m.attr("Tool") = import_from("vexa_core.schema.tool", "Tool");

    ClassBuilder keys("LangChainToolKeys", nb::make_tuple(), "Constants for LangChain tool attribute keys.");
    for (auto [name, value] : {std::pair{"FUNC", "func"}, {"COROUTINE", "coroutine"}, {"RUN", "_run"}, {"ARUN", "_arun"},
                               {"NAME", "name"}, {"DESCRIPTION", "description"}, {"ARGS_SCHEMA", "args_schema"}})
        keys.attr(name, nb::str(value));
    nb::object keys_class = keys.build();
    m.attr("LangChainToolKeys") = keys_class;
    m.attr("LANGCHAIN_FUNCTION_ATTRS") = nb::make_tuple(keys_class.attr("FUNC"), keys_class.attr("COROUTINE"),
                                                        keys_class.attr("RUN"), keys_class.attr("ARUN"));

    auto g = std::make_shared<const Globals>(m);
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
        [g](Args &a) -> nb::object { return get_langchain_tool_func(*g, a[0]); });
    def(m, {.name = "_get_input_schema",
            .doc = "Returns the tool's args_schema, or the schema of an object without properties.",
            .params = {arg("tool").ann(any)},
            .returns = schema_t},
        [g](Args &a) -> nb::object { return get_input_schema(*g, a[0]); });
    def(m, {.name = "from_langchain_tool",
            .doc = "Converts a LangChain tool (a tool object or a dictionary with the same keys) into a Tool.\n"
                   "\n"
                   "Raises:\n"
                   "    ValueError: When the tool has no name or no description.",
            .params = {arg("langchain_tool").ann(any)},
            .returns = m.attr("Tool")},
        [g](Args &a) -> nb::object { return from_langchain_tool(*g, a[0]); });
}
