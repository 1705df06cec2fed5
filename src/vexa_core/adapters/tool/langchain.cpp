// vexa_core.adapters.tool.langchain: LangChain tools, as objects or dictionaries, converted to Tool records
#include <memory>
#include <string>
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
    nb::object BaseModel = interned("BaseModel"), inspect = interned("inspect");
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

// ---- what LangChain's validation changes ----

/// The entry `key` of a core-schema node, or a null object when absent or when `node` is no mapping.
nb::object schema_entry(nb::handle node, const char *key) {
    if (!node.is_valid() || !PyDict_Check(node.ptr())) return nb::object();
    return dict_get(node, nb::str(key));
}

bool schema_flag(nb::handle node, const char *key) {
    nb::object value = schema_entry(node, key);
    return value.is_valid() && is_true(value);
}

/// The node's "type", or empty for anything that is no schema node.
std::string schema_kind(nb::handle node) {
    nb::object type = schema_entry(node, "type");
    if (!type.is_valid() || !PyUnicode_Check(type.ptr())) return {};
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(type.ptr(), &size);
    if (!text) raise_pending();
    return std::string(text, (size_t) size);
}

/// A literal's value that validation hands back as the JSON value it matches: no enum member, nor any
/// other subclass of a JSON type.
bool is_json_scalar(nb::handle value) {
    return value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
           PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
}

/// A walk over a pydantic core schema that tells whether validating a JSON value in python mode (as
/// LangChain validates a call) hands back that very value: `str`, `int`, `float`, `bool`, None, `Any`,
/// literals of such values, and lists, dicts, unions and defaults of these. Everything else is taken to
/// change what the function gets (enums, dates, sets, tuples, decimals, UUIDs, paths, models,
/// dataclasses, typed dicts, validator functions, string transforms): an unknown kind of schema counts
/// as changing, so a kind that later pydantic releases add is validated rather than passed on raw.
class JsonPassage {
public:
    /// Whether the model's validation returns each field the caller gives as given, under its own name.
    bool keeps_arguments(nb::handle model) {
        nb::object schema = model.attr("__pydantic_core_schema__");
        if (schema_kind(schema) == "definitions") schema = unwrap_definitions(schema);
        // A model validator wraps the model's schema, a custom __init__ runs on validation, and
        // model_post_init may change any field.
        if (schema_kind(schema) != "model" || schema_flag(schema, "custom_init") ||
            schema_flag(schema, "root_model") || schema_flag(schema, "post_init"))
            return false;
        nb::object config = schema_entry(schema, "config");
        for (const char *option : {"str_strip_whitespace", "str_to_lower", "str_to_upper", "validate_default"})
            if (schema_flag(config, option)) return false;
        nb::object fields_schema = schema_entry(schema, "schema");
        if (schema_kind(fields_schema) != "model-fields") return false;
        nb::object extras = schema_entry(fields_schema, "extras_schema");
        if (extras.is_valid() && !keeps(extras)) return false;
        nb::object fields = schema_entry(fields_schema, "fields");
        if (!fields.is_valid() || !PyDict_CheckExact(fields.ptr())) return false;
        Py_ssize_t pos = 0;
        nb::object name, field;
        while (dict_next(fields, pos, name, field)) {
            // A field read under an alias reaches the function under its own name.
            if (schema_entry(field, "validation_alias").is_valid()) return false;
            if (!keeps(schema_entry(field, "schema"))) return false;
        }
        return true;
    }

private:
    nb::dict definitions_;  // ref -> schema, of every definitions node met so far
    nb::set entered_;       // refs being walked: a recursive alias keeps what its other branches keep

    nb::object unwrap_definitions(nb::handle node) {
        nb::object listed = schema_entry(node, "definitions");
        if (listed.is_valid() && (PyList_Check(listed.ptr()) || PyTuple_Check(listed.ptr())))
            for (Py_ssize_t i = 0; i < PySequence_Size(listed.ptr()); ++i) {
                nb::object definition = sequence_item(listed, i);
                nb::object ref = schema_entry(definition, "ref");
                if (ref.is_valid()) definitions_[ref] = definition;
            }
        return schema_entry(node, "schema");
    }

    /// Whether every item of a list or tuple (each a schema, or a (schema, label) pair for union
    /// choices) keeps, or `scalars`: whether every item is a plain JSON value.
    bool keeps_each(nb::handle items, bool scalars = false) {
        if (!items.is_valid() || !(PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()))) return false;
        for (Py_ssize_t i = 0; i < PySequence_Size(items.ptr()); ++i) {
            nb::object item = sequence_item(items, i);
            if (scalars ? !is_json_scalar(item) : !keeps(PyTuple_Check(item.ptr()) ? sequence_item(item, 0) : item))
                return false;
        }
        return true;
    }

    /// Whether an inner schema that may be left out (`list` without items_schema holds anything) keeps.
    bool keeps_optional(nb::handle node, const char *key) {
        nb::object inner = schema_entry(node, key);
        return !inner.is_valid() || keeps(inner);
    }

    bool keeps(nb::handle node) {
        RecursionGuard guard(" while reading an args_schema");
        std::string type = schema_kind(node);
        // A float field turns a JSON 3 into 3.0: the same number, which the function takes as it is.
        if (type == "any" || type == "none" || type == "bool" || type == "int" || type == "float") return true;
        if (type == "str")
            return !schema_flag(node, "strip_whitespace") && !schema_flag(node, "to_lower") &&
                   !schema_flag(node, "to_upper");
        if (type == "literal") return keeps_each(schema_entry(node, "expected"), true);
        if (type == "list") return keeps_optional(node, "items_schema");
        if (type == "dict") return keeps_optional(node, "keys_schema") && keeps_optional(node, "values_schema");
        // A default is validated only when asked to; when it is, the function may get another value.
        if (type == "default" && schema_flag(node, "validate_default")) return false;
        if (type == "nullable" || type == "default" || type == "custom-error")
            return keeps(schema_entry(node, "schema"));
        if (type == "union") return keeps_each(schema_entry(node, "choices"));
        if (type == "lax-or-strict")
            return keeps(schema_entry(node, "lax_schema")) && keeps(schema_entry(node, "strict_schema"));
        if (type == "json-or-python") return keeps(schema_entry(node, "python_schema"));
        if (type == "definitions") return keeps(unwrap_definitions(node));
        if (type == "tagged-union") {
            nb::object choices = schema_entry(node, "choices");
            return choices.is_valid() && PyDict_Check(choices.ptr()) &&
                   keeps_each(nb::list(choices.attr("values")()));
        }
        if (type == "definition-ref") {
            nb::object ref = schema_entry(node, "schema_ref");
            if (!ref.is_valid()) return false;
            if (contains(entered_, ref)) return true;
            nb::object definition = dict_get(definitions_, ref);
            if (!definition.is_valid()) return false;
            entered_.add(ref);
            bool kept = keeps(definition);
            check(PySet_Discard(entered_.ptr(), ref.ptr()));
            return kept;
        }
        return false;
    }
};

/// Whether the function itself supplies each default that LangChain passes for a field left out: a
/// parameter of the field's name whose default is the field's default object. A schema made from the
/// function shares its defaults; a schema of its own may hold defaults the function lacks.
bool function_supplies_defaults(const Globals &g, nb::handle func, nb::handle args_schema) {
    nb::object parameters;
    try {
        parameters = g[g.inspect].attr("signature")(func).attr("parameters");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // no signature to compare with: validating passes what LangChain passes
    }
    for (nb::handle item : args_schema.attr("model_fields").attr("items")()) {
        nb::object name = item[0], field = item[1];
        if (name.equal(nb::str("args")) || name.equal(nb::str("kwargs")) || is_true(field.attr("is_required")()))
            continue;
        nb::object parameter = parameters.attr("get")(name);
        if (parameter.is_none() || !field.attr("default_factory").is_none() ||
            !parameter.attr("default").is(field.attr("default")))
            return false;
    }
    return true;
}

/// Whether LangChain's validation hands the implementation something other than what the caller
/// passed: an args_schema model whose validation of some JSON value turns it into another value (a
/// date, an enum member, a set, a model instance) or reads it under another name, or that fills in a
/// default the function does not have.
bool validation_changes_arguments(const Globals &g, nb::handle func, nb::handle args_schema) {
    if (!PyType_Check(args_schema.ptr()) || !check(PyObject_IsSubclass(args_schema.ptr(), g[g.BaseModel].ptr())))
        return false;
    return !JsonPassage().keeps_arguments(args_schema) || !function_supplies_defaults(g, func, args_schema);
}

// ---- calling the implementation as LangChain does ----

using PreparedCall = std::pair<nb::tuple, nb::dict>;

/// The keyword arguments LangChain passes after validating a call through the tool's args_schema: the
/// validated value of each field the caller gave (by name or alias), and of each field with a default.
/// Not the fields that a schema made from a signature holds for *args and **kwargs: they default to
/// None and reach the function only when given. A schema that allows extra keys passes those the
/// caller gave, as validated.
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
    nb::object extra = result.attr("model_extra");
    if (PyDict_CheckExact(extra.ptr())) {
        Py_ssize_t pos = 0;
        nb::object name, value;
        while (dict_next(extra, pos, name, value))
            if (contains(kwargs, name)) arguments[name] = value;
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
/// arguments on unchanged: validated through an args_schema whose validation changes what the caller
/// passes, so the function gets dates, enum members, sets or model instances for their JSON forms; or, for a single-input tool (no schema, its own `func` or `coroutine`, and the
/// one input it advertises), with that input as its positional argument. Any other implementation is
/// kept as it is, so that the record's `func` is the tool's own.
nb::object langchain_implementation(const Globals &g, nb::handle tool, nb::handle name, nb::handle func,
                                    bool is_async) {
    nb::object extract = g[g.extract_attribute_name], keys = g[g.keys];
    nb::object any = g[g.Any];
    nb::object args_schema = extract(tool, keys.attr("ARGS_SCHEMA"));
    if (validation_changes_arguments(g, func, args_schema))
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
    m.attr("inspect") = import("inspect");
    from_import(m, "typing", {"Any", "Callable"});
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
                   "The Tool takes what the LangChain tool takes: when validation through its args_schema turns\n"
                   "arguments into other values (models, enums, dates, sets, decimals, UUIDs, dataclasses, ...),\n"
                   "the function gets the validated values, and a single-input tool takes its one input under any\n"
                   "name, as LangChain hands it over.\n"
                   "\n"
                   "Raises:\n"
                   "    ValueError: When the tool has no name or no description.",
            .params = {arg("langchain_tool").ann(any)},
            .returns = m.attr("Tool")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return from_langchain_tool(*g, a[0]); });
}
