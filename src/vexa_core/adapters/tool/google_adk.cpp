// vexa_core.adapters.tool.google_adk: Google ADK function declarations converted to Tool records
#include <memory>

#include "runtime/globals.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

// Each field is a name that this file's functions read through g[...]; every name matches a module
// attribute that exec_adapters_tool_google_adk sets or defines.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object asyncio = interned("asyncio"), copy = interned("copy"), Tool = interned("Tool");
    nb::object BaseModel = interned("BaseModel"), Mapping = interned("Mapping");
    nb::object default_schema = interned("_DEFAULT_SCHEMA");
    nb::object validate_and_extract_schema = interned("_validate_and_extract_schema");
};
using GlobalsRef = std::shared_ptr<const Globals>;

/// A new schema equal to _DEFAULT_SCHEMA, sharing none of its parts.
nb::object default_schema(const Globals &g) { return g[g.copy].attr("deepcopy")(g[g.default_schema]); }

// Only a present "properties" entry is checked, and the same object comes back, not a copy. For
// example, {"type": "object"} passes unchanged, while {"properties": []} raises TypeError.
nb::object checked_dict_schema(nb::handle parameters) {
    nb::str properties("properties");
    if (contains(parameters, properties) && !PyDict_Check(nb::object(parameters.attr("get")(properties)).ptr()))
        raise(PyExc_TypeError, "Google ADK function schema 'properties' must be a dictionary.");
    return nb::borrow(parameters);
}

/// The JSON Schema of a schema that is a pydantic model (the google-genai Schema): its JSON Schema view
/// where it has one, else its JSON dump. Iterating such a model would give field/value pairs, which are
/// neither JSON Schema nor serialisable.
nb::object model_schema(nb::handle model) {
    auto dump = [](nb::handle m) {
        return m.attr("model_dump")(nb::arg("mode") = "json", nb::arg("exclude_none") = true,
                                    nb::arg("by_alias") = true);
    };
    // The json_schema view is dumped only when it exists, is not None and has its own model_dump.
    // Any other value falls back to dumping the model itself.
    nb::object view = optional_attr(model, "json_schema");
    if (view.is_valid() && !view.is_none() && optional_attr(view, "model_dump").is_valid()) return dump(view);
    return dump(model);
}

// The checks run in a fixed order. None gives a fresh default. A dict is checked and returned as
// the same object. A pydantic model is dumped, then checked. An iterable is passed to dict(), so
// [("type", "object")] becomes {"type": "object"}, and that result is not checked. Anything else
// gets the default.
nb::object validate_and_extract_schema(const Globals &g, nb::handle parameters) {
    if (parameters.is_none()) return default_schema(g);
    if (PyDict_Check(parameters.ptr())) return checked_dict_schema(parameters);
    if (check(PyObject_IsInstance(parameters.ptr(), g[g.BaseModel].ptr())))
        return checked_dict_schema(model_schema(parameters));
    // A str also has __iter__, and dict() of a string raises ValueError.
    if (optional_attr(parameters, "__iter__").is_valid())
        return steal(PyObject_CallOneArg((PyObject *) &PyDict_Type, parameters.ptr()));
    return default_schema(g);
}

/// The declaration's input schema: `parameters`, or else a mapping in `parameters_json_schema`, which
/// google-genai declarations fill instead when they are given JSON Schema directly.
nb::object declared_parameters(const Globals &g, nb::handle declaration) {
    // A non-None `parameters` wins. `parameters_json_schema` is read only when `parameters` is
    // absent or None.
    nb::object parameters = optional_attr(declaration, "parameters");
    if (parameters.is_valid() && !parameters.is_none()) return parameters;
    nb::object json_schema = optional_attr(declaration, "parameters_json_schema");
    if (!json_schema.is_valid()) return nb::none();
    if (PyDict_Check(json_schema.ptr())) return json_schema;
    // A Mapping that is not a dict is copied into a plain dict, so that the dict branch of the
    // schema check accepts it.
    if (check(PyObject_IsInstance(json_schema.ptr(), g[g.Mapping].ptr())))
        return steal(PyObject_CallOneArg((PyObject *) &PyDict_Type, json_schema.ptr()));
    // Returning None here makes the schema check produce the default empty-object schema.
    return nb::none();
}

nb::object from_google_function(const Globals &g, nb::handle declaration, nb::handle func) {
    // Presence of both attributes is checked before either is read, so a missing one raises
    // AttributeError and not a failure from attr(). The value checks come after.
    if (declaration.is_none()) raise(PyExc_ValueError, "Google ADK function declaration cannot be None.");
    for (const char *attr : {"name", "description"})
        if (!optional_attr(declaration, attr).is_valid())
            raise_format(PyExc_AttributeError, "Google ADK function declaration must have a '%s' attribute.", attr);
    nb::object name = declaration.attr("name");
    nb::object description = declaration.attr("description");
    // An empty name is rejected. A description may be None, but it must be a string otherwise.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GetLength(name.ptr()) == 0)
        raise(PyExc_ValueError, "Google ADK function 'name' must be a non-empty string.");
    if (!description.is_none() && !PyUnicode_Check(description.ptr()))
        raise(PyExc_TypeError, "Google ADK function 'description' must be a string when provided.");
    if (!func.is_none() && !PyCallable_Check(func.ptr()))
        raise(PyExc_TypeError, "Google ADK tool implementation must be callable when provided.");
    // The schema goes through the module attribute _validate_and_extract_schema, so whatever that
    // attribute holds is what gets called.
    nb::object input_schema = g[g.validate_and_extract_schema](declared_parameters(g, declaration));
    // A falsy func, such as None, gives is_async False without calling
    // asyncio.iscoroutinefunction.
    nb::object is_async =
        is_true(func) ? nb::object(g[g.asyncio].attr("iscoroutinefunction")(func)) : nb::object(nb::bool_(false));
    return g[g.Tool](nb::arg("name") = name, nb::arg("description") = description,
                     nb::arg("input_schema") = input_schema, nb::arg("func") = func, nb::arg("is_async") = is_async);
}

}  // namespace

void exec_adapters_tool_google_adk(nb::module_ &m) {
    m.doc() = "Google ADK tool adapter conversions.\n\nReferences:\n    NONE\n";
    // These module attributes are the ones the Globals names resolve to, alongside _DEFAULT_SCHEMA
    // and the two functions defined below.
    m.attr("asyncio") = import("asyncio");
    m.attr("copy") = import("copy");
    m.attr("Mapping") = import_from("collections.abc", "Mapping");
    from_import(m, "typing", {"Any", "Callable"});
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("Tool") = import_from("vexa_core.schema.tool", "Tool");

    nb::object str_t = type_object(&PyUnicode_Type), any = m.attr("Any");
    // This builds dict[str, Any], used both as the annotation of _DEFAULT_SCHEMA and as the return
    // annotation of _validate_and_extract_schema.
    nb::object schema_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, any)];
    nb::dict schema;
    schema["type"] = "object";
    schema["properties"] = nb::dict();
    // This one dict is shared by the module. default_schema deep-copies it, so no Tool's
    // input_schema aliases it.
    m.attr("_DEFAULT_SCHEMA") = schema;
    nb::dict module_annotations;
    module_annotations["_DEFAULT_SCHEMA"] = schema_t;
    // This assignment replaces the module's __annotations__ as a whole, leaving _DEFAULT_SCHEMA as
    // its only entry.
    m.attr("__annotations__") = module_annotations;

    // Both lambdas below capture this shared pointer, so the Globals outlive this function for as
    // long as the defined functions exist.
    auto g = std::make_shared<const Globals>(m);
    def(m, {.name = "_validate_and_extract_schema",
            .doc = "Returns the input schema of a declaration's parameters: a dict (checked), the JSON Schema of a\n"
                   "pydantic schema model, a dict of an iterable's items, or the schema of an object without\n"
                   "properties.",
            .params = {arg("parameters").ann(any)},
            .returns = schema_t},
        [g](Args &a) -> nb::object { return validate_and_extract_schema(*g, a[0]); });
    // func defaults to None, which yields a Tool with no implementation and is_async False.
    def(m, {.name = "from_google_function",
            .doc = "Converts a Google ADK function declaration, with an optional implementation, into a Tool.\n"
                   "\n"
                   "Raises:\n"
                   "    ValueError: When the declaration is None or its name is not a non-empty string.\n"
                   "    AttributeError: When the declaration has no name or no description attribute.\n"
                   "    TypeError: When the description, the implementation or the schema's properties have the\n"
                   "        wrong type.",
            .params = {arg("function_declaration").ann(any),
                       arg("func").ann(m.attr("Callable") | nb::none()) = nb::none()},
            .returns = m.attr("Tool")},
        [g](Args &a) -> nb::object { return from_google_function(*g, a[0], a[1]); });
}
