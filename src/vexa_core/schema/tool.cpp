// vexa_core.schema.tool: the MCP-shaped Tool record, tools made from functions, and tools listed by MCP sessions
#include <memory>
#include <source_location>

#include "runtime/globals.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched module attribute is seen, and the interned
/// names the functions look up in it.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    // These are the names of module attributes that the functions read through g[...], including
    // the two docstring constants and the two helpers that make_tool calls by name.
    nb::object asyncio = interned("asyncio"), inspect = interned("inspect"), functools = interned("functools");
    nb::object get_type_hints = interned("get_type_hints"), create_model = interned("create_model");
    nb::object Field = interned("Field"), Any = interned("Any"), Tool = interned("Tool");
    nb::object LoggerManager = interned("LoggerManager");
    nb::object arguments_fields = interned("ARGUMENTS_FIELDS"), terminating_fields = interned("TERMINATING_FIELDS");
    nb::object type_hint_return = interned("TYPE_HINT_RETURN");
    nb::object extract_param_doc = interned("_extract_param_doc");
    nb::object build_field_definitions = interned("_build_field_definitions");
    // Attribute and method names used on every call.
    nb::object strip = interned("strip"), lower = interned("lower"), startswith = interned("startswith");
    nb::object find = interned("find"), lstrip = interned("lstrip"), split = interned("split");
    nb::object name = interned("name"), func = interned("func"), is_async = interned("is_async");
    nb::object logger_property = interned("_logger"), logger_instance = interned("_logger_instance");
    nb::object is_enabled_for = interned("isEnabledFor");
    nb::object parameters = interned("parameters"), kind = interned("kind"), default_ = interned("default");
    nb::object description = interned("description"), dunder_name = interned("__name__");
    // The separators that build a parameter's two entry forms, "name:" and "name (", and the ")"
    // that ends a type annotation.
    nb::object newline = interned("\n"), colon = interned(":"), paren = interned(" ("), close_paren = interned(")");
    // These four objects are filled in after make_state in exec_schema_tool, not at construction.
    nb::object info_level;      // logging.INFO
    nb::object call_tool_func;  // runs `tool.func(**kwargs)` in a worker thread
    nb::object signature_descriptor;  // the type of Tool.__signature__
    nb::object tool_class;            // Tool as built, whatever the module attribute holds later

    template <class V>
    void visit(V &&v) {
        // visit hands these four objects to v after everything the base class visits.
        ModuleGlobals::visit(v);
        v(info_level);
        v(call_tool_func);
        v(signature_descriptor);
        v(tool_class);
    }
};
using GlobalsRef = State<const Globals>;

// ---- _extract_param_doc ----

/// The description of one parameter in a sectioned docstring: the first line of its entry under an
/// argument header, or None. Only the line feed separates lines; str methods do the stripping and
/// case folding, so whitespace and letter case mean what they mean to Python code.
nb::object extract_param_doc(const Globals &g, nb::handle docstring, nb::handle param_name) {
    // A docstring of None or "" has no entries.
    if (!is_true(docstring)) return nb::none();
    nb::object arguments_fields = g[g.arguments_fields], terminating_fields = g[g.terminating_fields];
    nb::object name = nb::str(param_name);
    // For the parameter "query" the two entry prefixes are "query:" and "query (".
    nb::object entry = steal(PyNumber_Add(name.ptr(), g.colon.ptr()));
    nb::object typed_entry = steal(PyNumber_Add(name.ptr(), g.paren.ptr()));
    // The prefix length, used to slice off "name:" from the start of a matching line.
    Py_ssize_t entry_length = check(PyObject_Length(entry.ptr()));
    bool in_section = false;
    nb::object found;
    for (nb::handle line : call_method(docstring, g.split, g.newline)) {
        nb::object stripped = call_method(line, g.strip);
        nb::object folded = call_method(stripped, g.lower);
        // The check is a prefix test on the folded line, so "Args:", "Arguments:" and
        // "Parameters:" each open the section. A later header line keeps it open.
        if (is_true(call_method(folded, g.startswith, arguments_fields))) {
            in_section = true;
            continue;
        }
        if (!in_section) continue;
        // A folded line starting with a terminating header, such as "Returns:", ends the search
        // inside the section.
        if (is_true(call_method(folded, g.startswith, terminating_fields))) break;
        // The match is on the stripped line without case folding, so the parameter name must match
        // exactly. "query: The text." leaves " The text.", which strips to "The text.". Only the
        // first line of an entry is read.
        if (is_true(call_method(stripped, g.startswith, entry))) {
            nb::object rest = steal(PySequence_GetSlice(stripped.ptr(), entry_length, PY_SSIZE_T_MAX));
            found = call_method(rest, g.strip);
            break;
        }
        // For "query (str): The text.", find returns 10, the slice from 11 gives ": The text.",
        // and the final lstrip(":") and strip give "The text.".
        if (is_true(call_method(stripped, g.startswith, typed_entry))) {
            // Everything after the first ")"; without one, find's -1 makes it the whole line.
            Py_ssize_t at = PyLong_AsSsize_t(call_method(stripped, g.find, g.close_paren).ptr());
            // -1 is also find's "not found" result, so only a pending exception counts as an
            // error.
            if (at == -1 && PyErr_Occurred()) raise_pending();
            nb::object rest = steal(PySequence_GetSlice(stripped.ptr(), at + 1, PY_SSIZE_T_MAX));
            found = call_method(rest, g.strip);
            break;
        }
    }
    // No entry was found. An entry with no text, such as "query:", returns "" rather than None.
    if (!found.is_valid()) return nb::none();
    return call_method(call_method(found, g.lstrip, g.colon), g.strip);
}

// ---- _build_field_definitions ----

nb::object build_field_definitions(const Globals &g, nb::handle params, nb::handle type_hints,
                                   nb::handle tool_description) {
    nb::object parameter = g[g.inspect].attr("Parameter");
    nb::object var_positional = parameter.attr("VAR_POSITIONAL"), var_keyword = parameter.attr("VAR_KEYWORD");
    nb::object empty = parameter.attr("empty");
    nb::object any = g[g.Any], field = g[g.Field];
    // Descriptions are looked for only when the tool has a truthy description. _extract_param_doc
    // is read from the module once per call, so a patched version is used.
    bool describe = is_true(tool_description);
    nb::object extract = describe ? g[g.extract_param_doc] : nb::object();
    nb::dict definitions;
    // params maps names to Parameter objects in signature order. Each one becomes a keyword field
    // of the input model.
    for (nb::handle item : params.attr("items")()) {
        nb::object name = item[0], param = item[1];
        nb::object kind = param.attr(g.kind);
        // *args and **kwargs yield no fields.
        if (kind.is(var_positional) || kind.is(var_keyword)) continue;
        nb::object hint = type_hints.attr("get")(name, any);
        nb::object default_value = param.attr(g.default_);
        // A parameter with no default becomes required, marked by Ellipsis.
        if (default_value.is(empty)) default_value = nb::ellipsis();
        nb::dict options;
        options[g.default_] = default_value;
        if (describe) {
            nb::object text = extract(tool_description, name);
            // A None or "" description adds no description option to the Field.
            if (is_true(text)) options[g.description] = text;
        }
        // For def f(q: str, n: int = 5) with "Args:\n    q: The query", the result is q: (str,
        // Field(default=..., description="The query")) and n: (int, Field(default=5)).
        definitions[name] = nb::make_tuple(hint, call_with(field, nb::tuple(), options));
    }
    return definitions;
}

// ---- tool ----

nb::object make_tool(const Globals &g, nb::handle func, nb::handle name, nb::handle description, nb::handle title) {
    // A None or "" name falls back to the function's __name__.
    nb::object tool_name = is_true(name) ? nb::borrow(name) : nb::object(func.attr(g.dunder_name));
    nb::object tool_description = nb::borrow(description);
    // Only None triggers the docstring fallback, cleaned with inspect.cleandoc. An explicit "" is
    // kept, and a function with no docstring leaves the description None.
    if (description.is_none()) {
        nb::object doc = func.attr("__doc__");
        if (is_true(doc)) tool_description = g[g.inspect].attr("cleandoc")(doc);
    }
    // Whether the function is a coroutine function is fixed once, when the tool is made. invoke
    // later chooses between awaiting and the executor from this value.
    nb::object is_async = g[g.asyncio].attr("iscoroutinefunction")(func);
    nb::object params = g[g.inspect].attr("signature")(func).attr(g.parameters);
    // Unlike the schema generator, an unresolvable hint is not caught here, so making the tool
    // fails.
    nb::object type_hints = g[g.get_type_hints](func);
    nb::object fields = g[g.build_field_definitions](params, type_hints, tool_description);

    // The models are the decorator's own, as they would be when made by a function of this module.
    nb::object create_model = g[g.create_model];
    nb::dict options;
    options["__module__"] = g.module_name;
    check(PyDict_Update(options.ptr(), fields.ptr()));
    nb::object input_model =
        call_with(create_model, nb::make_tuple(nb::str(func.attr(g.dunder_name)) + nb::str("_input")), options);
    nb::object output_model = nb::none();
    nb::object return_key = g[g.type_hint_return];
    // With no return hint there is no output schema. A "-> None" hint, which get_type_hints turns
    // into NoneType, gives none either.
    if (contains(type_hints, return_key)) {
        nb::object hint = type_hints[return_key];
        if (!hint.is(type_of(nb::none()))) {
            // The output model has a single required field, "result", typed by the return hint.
            output_model = create_model(nb::str(func.attr(g.dunder_name)) + nb::str("_output"),
                                        nb::arg("__module__") = g.module_name,
                                        nb::arg("result") = nb::make_tuple(hint, nb::ellipsis()));
        }
    }
    // The fields are passed by their names rather than their aliases, which validate_by_name
    // allows. The input and output model classes go through the before-mode validators, which turn
    // them into JSON Schema dicts.
    nb::object tool = g[g.Tool](nb::arg("name") = tool_name, nb::arg("description") = tool_description,
                                nb::arg("title") = title, nb::arg("input_schema") = input_model,
                                nb::arg("output_schema") = output_model, nb::arg("func") = func,
                                nb::arg("is_async") = is_async);

    // Plain attributes of the instance, not fields: the base object's setter keeps pydantic out of it.
    auto set = [&](const char *attr, nb::handle fallback) {
        // The function's own attribute is used when it has one; otherwise the fallback is used.
        nb::object value = optional_attr(func, attr);
        if (!value.is_valid()) value = nb::borrow(fallback);
        check(PyObject_GenericSetAttr(tool.ptr(), nb::str(attr).ptr(), value.ptr()));
    };
    set("__name__", tool_name);
    set("__qualname__", tool_name);
    set("__module__", g.module_name);
    set("__doc__", tool_description);
    set("__wrapped__", func);
    return tool;
}

// ---- Tool ----

const char *const tool_doc =
    "A tool that a language model can call, in the shape that the Model Context Protocol gives tools.\n"
    "\n"
    "Attributes:\n"
    "    name (str): The identifier by which the tool is called.\n"
    "    input_schema (dict[str, Any]): The JSON Schema of the parameters (alias \"inputSchema\"). A pydantic\n"
    "        model class is turned into its JSON Schema.\n"
    "    description (str | None): What the tool does, for people. Defaults to None.\n"
    "    title (str | None): The display name. Defaults to None.\n"
    "    output_schema (dict[str, Any] | None): The JSON Schema of the result (alias \"outputSchema\"). A pydantic\n"
    "        model class is turned into its JSON Schema. Defaults to None.\n"
    "    annotations (dict[str, Any] | None): Further information about the tool for clients. Defaults to None.\n"
    "    meta (dict[str, Any] | None): Private system-level metadata (alias \"_meta\"). Defaults to None.\n"
    "    func (Callable | None): The implementation. Defaults to None.\n"
    "    is_async (bool): Whether calling the implementation yields an awaitable. Defaults to False.";

/// The JSON Schema of a schema value: a dict as it is, a model class through model_json_schema().
/// Null for anything else.
nb::object schema_of(nb::handle value, nb::handle base_model) {
    // A dict passes through as the same object, unchanged.
    if (PyDict_Check(value.ptr())) return nb::borrow(value);
    // Only classes that subclass BaseModel are converted. A failing subclass check raises through
    // check().
    if (PyType_Check(value.ptr()) && check(PyObject_IsSubclass(value.ptr(), base_model.ptr())))
        return value.attr("model_json_schema")();
    // The invalid object lets each validator raise its own message.
    return nb::object();
}

[[noreturn, gnu::cold]] void raise_no_implementation(nb::handle name) {
    raise_format(PyExc_ValueError, "Tool '%S' has no implementation function defined.", name.ptr());
}

nb::object tool_logger(const Globals &g, nb::handle self) {
    // The logger is cached in the private attribute _logger_instance, and a falsy value there
    // means it has not been made yet.
    nb::object cached = self.attr(g.logger_instance);
    if (is_true(cached)) return cached;
    // The logger is named after the instance's runtime class, so a subclass of Tool logs under its
    // own name.
    nb::object class_name = type_of(self).attr("__name__");
    nb::object logger = g[g.LoggerManager]().attr("get_logger")(class_name);
    self.attr(g.logger_instance) = logger;
    return logger;
}

/// Logs `text()` at info level on the record's logger, building the text only when it would be written;
/// the record names the statement that calls this.
template <class Text>
void log_info_lazily(const Globals &g, nb::handle logger, Text text,
                     std::source_location where = std::source_location::current()) {
    // Asking isEnabledFor(INFO) first means that, with info logging off, the repr of the name, the
    // kwargs and the result is never formatted.
    if (!is_true(call_method(logger, g.is_enabled_for, g.info_level))) return;
    log_info(logger, text(), where);
}

/// The awaitable that runs the tool's function: its coroutine, or the blocking call in the loop's default
/// executor. The blocking function runs inside a copy of the caller's context, as asyncio.to_thread runs
/// it, so the current span and other context variables reach it as they reach coroutines.
nb::object start_tool_call(const Globals &g, nb::handle self, nb::handle kwargs) {
    // An async implementation is called directly, and the coroutine it returns is what invoke
    // awaits.
    if (is_true(self.attr(g.is_async))) return call_with(self.attr(g.func), nb::tuple(), kwargs);
    nb::object loop = g[g.asyncio].attr("get_running_loop")();
    nb::object context = steal(PyContext_CopyCurrent());
    // In the worker thread, context.run(_call_func, self, kwargs) calls self.func(**kwargs) within
    // the copied context.
    nb::object call = g[g.functools].attr("partial")(context.attr("run"), g.call_tool_func, self, kwargs);
    // None selects the loop's default executor.
    return loop.attr("run_in_executor")(nb::none(), call);
}

Task invoke(GlobalsRef g, Args a) {
    nb::handle self = a[0], kwargs = a.kw();
    // A missing implementation fails before anything is logged. The name is shown by repr, e.g.
    // "Tool 'search' has no ...".
    if (nb::object(self.attr(g->func)).is_none()) {
        nb::object name = nb::repr(self.attr(g->name));
        raise_format(PyExc_ValueError, "Tool %U has no implementation function defined.", name.ptr());
    }
    // The logger comes through the _logger property, which is tool_logger.
    Local<nb::object> logger{self.attr(g->logger_property)};
    log_info_lazily(*g, logger, [&] {
        return steal(PyUnicode_FromFormat("Invoking tool %R with params: %S", nb::object(self.attr(g->name)).ptr(),
                                          kwargs.ptr()));
    });
    Local<nb::object> result, failure;
    try {
        result = co_await start_tool_call(*g, self, kwargs);
        log_info_lazily(*g, logger, [&] {
            return steal(PyUnicode_FromFormat("Tool %R completed successfully with result: %S",
                                              nb::object(self.attr(g->name)).ptr(), result.ptr()));
        });
    } catch (nb::python_error &e) {
        nb::handle exc = exception_object(e);
        // Only Exception subclasses are logged and kept. Others, such as asyncio.CancelledError,
        // which derives from BaseException, propagate unlogged.
        if (!exception_matches(exc, PyExc_Exception)) throw;
        failure = nb::borrow(exc);
    }
    // The failure is logged at error level and then raised again, so the caller still receives the
    // original exception.
    if (failure.is_valid()) {
        HandledException handling(failure);
        nb::object text = steal(PyUnicode_FromFormat("Tool %R failed with error: %S",
                                                     nb::object(self.attr(g->name)).ptr(), failure.ptr()));
        log_error(logger, text);
        reraise(failure);
    }
    co_return result;
}

/// The type of Tool.__signature__: on an instance, the signature of its implementation (a property);
/// on the class, pydantic's constructor signature, which the model class keeps for itself.
nb::object make_signature_descriptor() {
    // A subclass of property, so fget holds the instance-side getter and the instance can carry
    // the class_value attribute set by install_signature.
    ClassBuilder cls("_SignatureProperty", nb::make_tuple(type_object(&PyProperty_Type)),
                     "On an instance the signature of its implementation; on the class the constructor's.");
    cls.method({.name = "__get__", .params = {arg("self"), arg("instance"), arg("owner") = nb::none()}},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], instance = a[1], owner = a[2];
                   // Class access defers to the saved class-side value, resolved for the owner
                   // through its own __get__.
                   if (instance.is_none()) return self.attr("class_value").attr("__get__")(nb::none(), owner);
                   // Instance access calls the getter, which returns the implementation's
                   // signature.
                   return self.attr("fget")(instance);
               });
    return cls.build();
}

/// Replaces the class-only signature that pydantic gives every model class with the descriptor that
/// also answers on instances. Runs again when pydantic completes a model, so that it is idempotent.
void install_signature(const Globals &g, nb::handle cls, nb::handle fget) {
    // Only the class's own __dict__ is read, so an inherited descriptor does not count as present.
    nb::object class_value = cls.attr("__dict__").attr("get")("__signature__");
    // A model whose build pydantic deferred gets its signature when it is completed.
    if (class_value.is_none() || Py_IS_TYPE(class_value.ptr(), (PyTypeObject *) g.signature_descriptor.ptr()))
        return;
    // The new descriptor wraps the instance-side getter and keeps the previous class-side value.
    nb::object descriptor = g.signature_descriptor(fget);
    descriptor.attr("class_value") = class_value;
    check(PyObject_SetAttrString(cls.ptr(), "__signature__", descriptor.ptr()));
}

nb::object make_tool_class(nb::module_ &m, const GlobalsRef &g) {
    nb::object str_t = type_object(&PyUnicode_Type), dict_t = type_object(&PyDict_Type);
    nb::object bool_t = type_object(&PyBool_Type);
    nb::object any = m.attr("Any"), base_model = m.attr("BaseModel"), field = m.attr("Field");
    // dict[str, Any], the type of a JSON Schema field.
    nb::object json_schema = dict_t[nb::make_tuple(str_t, any)];
    nb::object optional_schema = json_schema | nb::none();
    nb::object optional_str = str_t | nb::none();
    nb::object classmethod = type_object(&PyClassMethod_Type);
    nb::object field_validator = m.attr("field_validator");
    nb::object callable = m.attr("Callable");

    ClassBuilder cls("Tool", nb::make_tuple(base_model), tool_doc);
    // validate_by_name lets callers use field names such as input_schema as well as the aliases.
    // arbitrary_types_allowed accepts field types, such as the Callable for func, that pydantic
    // has no schema for.
    cls.attr("model_config", m.attr("ConfigDict")(nb::arg("validate_by_name") = true,
                                                  nb::arg("arbitrary_types_allowed") = true));
    cls.annotate("name", str_t);
    // input_schema has no default, so every Tool needs one.
    cls.annotate("input_schema", json_schema, field(nb::arg("alias") = "inputSchema"));
    cls.annotate("description", optional_str, nb::none());
    cls.annotate("title", optional_str, nb::none());
    cls.annotate("output_schema", optional_schema, field(nb::arg("default") = nb::none(), nb::arg("alias") = "outputSchema"));
    cls.annotate("annotations", optional_schema, nb::none());
    // The Python name is meta and the alias is "_meta", because pydantic treats names with a
    // leading underscore as private attributes rather than fields.
    cls.annotate("meta", optional_schema, field(nb::arg("default") = nb::none(), nb::arg("alias") = "_meta"));
    cls.annotate("func", callable | nb::none(), nb::none());
    cls.annotate("is_async", bool_t, nb::bool_(false));
    nb::object logging = m.attr("logging");
    // A private attribute, not a field. It starts as None until tool_logger fills it.
    cls.annotate("_logger_instance", logging.attr("Logger") | nb::none(),
                 m.attr("PrivateAttr")(nb::arg("default") = nb::none()));

    // The return annotation is the string "Tool", because the class does not exist yet.
    nb::object tool_ref = nb::str("Tool");
    // The adapter module is imported each time the method is called, not when this module loads.
    cls.method({.name = "from_langchain",
                .doc = "Converts a LangChain tool (an object or a dictionary) into a Tool.",
                .params = {arg("cls"), arg("langchain_tool").ann(any)},
                .returns = tool_ref},
               [](Args &a) -> nb::object { return import_from("vexa_core.adapters.tool", "from_langchain_tool")(a[1]); });
    // Each alternate constructor is turned into a classmethod after it is defined.
    cls.decorate("from_langchain", classmethod);
    cls.method({.name = "from_google_adk",
                .doc = "Converts a Google ADK function declaration, with an optional implementation, into a Tool.",
                .params = {arg("cls"), arg("function_declaration").ann(any),
                           arg("func").ann(callable | nb::none()) = nb::none()},
                .returns = tool_ref},
               [](Args &a) -> nb::object {
                   return import_from("vexa_core.adapters.tool", "from_google_function")(a[1], nb::arg("func") = a[2]);
               });
    cls.decorate("from_google_adk", classmethod);
    cls.method({.name = "from_mcp",
                .doc = "Converts a tool listed by an MCP session into a Tool that calls it through that session.",
                .params = {arg("cls"), arg("session").ann(m.attr("ClientSession")), arg("mcp_tool").ann(m.attr("MCPTool"))},
                .returns = tool_ref},
               [](Args &a) -> nb::object { return import_from("vexa_core.adapters.tool", "from_mcp_tool")(a[1], a[2]); });
    cls.decorate("from_mcp", classmethod);

    cls.method({.name = "validate_input_schema",
                .doc = "Keeps a dict and turns a pydantic model class into its JSON Schema.",
                .params = {arg("cls"), arg("v").ann(any)},
                .returns = json_schema},
               captures(base_model), [](Args &a, nb::handle base_model) -> nb::object {
                   nb::object schema = schema_of(a[1], base_model);
                   if (!schema.is_valid()) raise(PyExc_ValueError, "input_schema must be a dict or Pydantic model");
                   return schema;
               });
    cls.decorate("validate_input_schema", classmethod);
    // Before mode runs the validator on the raw value, so a model class is converted before
    // dict[str, Any] validation would reject it.
    cls.decorate("validate_input_schema", field_validator("input_schema", nb::arg("mode") = "before"));
    cls.method({.name = "validate_output_schema",
                .doc = "Keeps None and a dict, and turns a pydantic model class into its JSON Schema.",
                .params = {arg("cls"), arg("v").ann(any)},
                .returns = optional_schema},
               captures(base_model), [](Args &a, nb::handle base_model) -> nb::object {
                   // Unlike input_schema, output_schema accepts None and keeps it.
                   if (a[1].is_none()) return nb::none();
                   nb::object schema = schema_of(a[1], base_model);
                   if (!schema.is_valid())
                       raise(PyExc_ValueError, "output_schema must be None, a dict, or Pydantic model");
                   return schema;
               });
    cls.decorate("validate_output_schema", classmethod);
    cls.decorate("validate_output_schema", field_validator("output_schema", nb::arg("mode") = "before"));

    // The type stubs make a tool generic in its function and result, for the checkers alone: `Tool[F, R]`
    // in an annotation that is evaluated is the class itself, so that a model field, isinstance and
    // get_type_hints take it as they take `Tool` (pydantic builds no schema for an alias of a model that
    // is not one of its generic models). A subclass keeps pydantic's subscript: one that is generic in
    // its own fields must get its parametrized model, which validates them.
    cls.method({.name = "__class_getitem__", .doc = "Tool[F, R], as type checkers read it; Tool itself at run time.",
                .params = {arg("cls"), arg("typevar_values")}},
               captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
                   nb::handle cls = a[0];
                   // Tool[F, R] on Tool itself returns Tool. A subclass such as MyTool[int] goes
                   // through super(Tool, MyTool) to pydantic's own subscript.
                   if (cls.is(g->tool_class)) return nb::borrow(cls);
                   nb::object parent = nb::handle((PyObject *) &PySuper_Type)(g->tool_class, cls);
                   return parent.attr("__class_getitem__")(a[1]);
               });
    cls.decorate("__class_getitem__", classmethod);

    nb::object logger_get = cls.method(
        {.name = "_logger", .doc = "The record's logger, named after its class and made on first use.",
         .params = {arg("self")}, .returns = logging.attr("Logger")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return tool_logger(*g, a[0]); });
    // Wrapping the getter in property makes self._logger a read that builds and caches the logger.
    cls.attr("_logger", steal(PyObject_CallOneArg((PyObject *) &PyProperty_Type, logger_get.ptr())));

    cls.method({.name = "__call__",
                .doc = "Calls the implementation directly and returns what it returns.",
                .params = {arg("self"), varargs().ann(any), varkw().ann(any)},
                .returns = any},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::handle self = a[0];
                   nb::object func = self.attr(g->func);
                   if (func.is_none()) raise_no_implementation(self.attr(g->name));
                   // Positional and keyword arguments both pass straight through, whereas invoke
                   // accepts keywords only.
                   return call_with(func, a.var(), a.kw());
               });

    nb::object signature_get = cls.method(
        {.name = "__signature__", .doc = "The signature of the implementation; empty without one.",
         .params = {arg("self")}, .returns = m.attr("inspect").attr("Signature")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::object func = a[0].attr(g->func);
            nb::object inspect = (*g)[g->inspect];
            // Without a truthy implementation the signature is an empty inspect.Signature().
            if (is_true(func)) return inspect.attr("signature")(func);
            return inspect.attr("Signature")();
        });
    // This plain property is the instance-side getter. Once the class is built, install_signature
    // wraps the class's own __signature__ with it.
    cls.attr("__signature__", steal(PyObject_CallOneArg((PyObject *) &PyProperty_Type, signature_get.ptr())));

    // pydantic sets the class-only signature again whenever it completes a model: a subclass whose
    // annotations could not be resolved at once is completed later, by a rebuild.
    auto install_on = [&](FunctionSpec spec) {
        // The name is copied first because spec is moved into cls.method, and decorate needs the
        // name afterwards.
        std::string name = spec.name;
        cls.method(std::move(spec), captures(g, signature_get),
                   [](Args &a, const GlobalsRef & g, nb::handle signature_get) -> nb::object {
                       install_signature(*g, a[0], signature_get);
                       return nb::none();
                   });
        cls.decorate(name.c_str(), classmethod);
    };
    // pydantic calls this hook for each subclass, so each one gets the descriptor as soon as it is
    // set up.
    install_on({.name = "__pydantic_init_subclass__",
                .doc = "Gives a subclass the signature descriptor of Tool.",
                .params = {arg("cls"), varkw().ann(any)},
                .returns = nb::none()});
    // pydantic calls this hook when it completes a model; install_signature then puts the
    // descriptor back.
    install_on({.name = "__pydantic_on_complete__",
                .doc = "Gives a completed model the signature descriptor of Tool.",
                .params = {arg("cls")},
                .returns = nb::none()});

    // Args is taken by value and moved into the coroutine, whose frame outlives this call.
    cls.async_method({.name = "invoke",
                      .doc = "Runs the implementation with keyword arguments and returns its result. A synchronous\n"
                             "implementation runs on the event loop's default executor.",
                      .params = {arg("self"), varkw().ann(any)},
                      .returns = any},
                     captures(g), [](Args a, const GlobalsRef & g) { return invoke(g, std::move(a)); });

    nb::object tool_class = cls.build();
    // The hooks above act on subclasses and completed models, so Tool itself gets the descriptor
    // here, after it is built.
    install_signature(*g, tool_class, signature_get);
    return tool_class;
}

// ---- load_mcp_tools ----

/// `session.list_tools(cursor=cursor)`, or without a cursor for the first page: the awaitable.
nb::object list_tools(nb::handle session, nb::handle cursor) {
    // The first page is requested with no cursor keyword at all.
    if (!cursor.is_valid()) return session.attr("list_tools")();
    return session.attr("list_tools")(nb::arg("cursor") = cursor);
}

[[noreturn, gnu::cold]] void raise_endless_listing(Py_ssize_t limit) {
    raise_format(PyExc_RuntimeError,
                 "MCP tool listing exceeded %zd pages (MAX_MCP_TOOL_PAGES): the server keeps announcing new cursors",
                 limit);
}

Task load_mcp_tools(GlobalsRef g, nb::object session) {
    // The limit is read from the module on each call, so reassigning MAX_MCP_TOOL_PAGES takes
    // effect. A non-integer raises TypeError, and one too large for Py_ssize_t raises
    // OverflowError.
    Py_ssize_t page_limit = PyNumber_AsSsize_t(module_global(g->dict, "MAX_MCP_TOOL_PAGES").ptr(), PyExc_OverflowError);
    if (page_limit == -1 && PyErr_Occurred()) raise_pending();
    Local<nb::list> tools;
    // The cursors already followed, used to detect a server that repeats one.
    Local<nb::object> followed{steal(PySet_New(nullptr))};
    Local<nb::object> page{co_await list_tools(session, nb::handle())};
    // pages counts the pages loaded so far. With a limit of 3 and new cursors every time, pages 1
    // to 3 are loaded, and the raise comes when page 3 still announces a new cursor. A limit of 0
    // or less still loads the first page.
    for (Py_ssize_t pages = 1;; ++pages) {
        nb::object cursor;
        {
            // Conversion goes through the module's current Tool attribute, not the class as built.
            nb::object from_mcp = (*g)[g->Tool].attr("from_mcp");
            for (nb::handle listed : page.attr("tools")) tools.append(from_mcp(session, listed));
            // Every page is loaded; a server that hands out a cursor it already gave ends the listing
            // rather than looping, and one that hands out a new cursor with every page is stopped at the
            // limit with an error, since the listing it would give is not the whole of its tools.
            cursor = optional_attr(page, "nextCursor");
            // A missing cursor, a falsy one such as None or "", or one already followed ends the
            // listing without an error.
            if (!cursor.is_valid() || !is_true(cursor) || contains(followed, cursor)) break;
            if (pages >= page_limit) raise_endless_listing(page_limit);
            check(PySet_Add(followed.ptr(), cursor.ptr()));
        }
        page = co_await list_tools(session, cursor);
    }
    co_return tools;
}

}  // namespace

// Every import and constant becomes a module attribute before the functions that read it by name
// are defined.
void exec_schema_tool(nb::module_ &m) {
    m.doc() = "Defines the Tool record, the tool decorator and the loading of tools from MCP sessions.";
    m.attr("asyncio") = import("asyncio");
    m.attr("functools") = import("functools");
    m.attr("inspect") = import("inspect");
    m.attr("logging") = import("logging");
    nb::module_ typing = import("typing");
    for (const char *name : {"Any", "Callable", "ParamSpec", "TypeVar", "get_type_hints"})
        m.attr(name) = typing.attr(name);
    m.attr("ClientSession") = import_from("mcp.client.session", "ClientSession");
    // MCP's Tool is bound as MCPTool, so it does not clash with this module's Tool.
    m.attr("MCPTool") = import_from("mcp.types", "Tool");
    from_import(m, "pydantic",
                {"BaseModel", "ConfigDict", "Field", "PrivateAttr", "create_model", "field_validator"});
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");

    // P and R parametrize the Callable[P, R] annotation of the tool decorator.
    nb::object P = m.attr("ParamSpec")("P"), R = m.attr("TypeVar")("R");
    m.attr("P") = P;
    m.attr("R") = R;
    m.attr("TYPE_HINT_RETURN") = "return";
    // Docstring headers are matched case-insensitively as prefixes. Reassigning either tuple on
    // the module changes the parsing at the next call.
    m.attr("ARGUMENTS_FIELDS") = nb::make_tuple("args", "arguments", "parameters");
    m.attr("TERMINATING_FIELDS") = nb::make_tuple("returns", "yields", "raises", "attributes", "examples", "notes");

    auto globals = make_state<Globals>(m);
    globals->info_level = m.attr("logging").attr("INFO");
    // The worker-thread body receives (tool, kwargs) and calls tool.func(**kwargs), looking up
    // func by the captured interned name.
    globals->call_tool_func = function(
        {.name = "_call_func", .qualname = "Tool.invoke.<locals>._call_func", .params = {arg("tool"), arg("kwargs")}},
        captures(globals->func), [](Args &a, nb::handle func) -> nb::object {
            return call_with(a[0].attr(func), nb::tuple(), a[1]);
        });
    // The descriptor type must exist before the Tool class is built, because install_signature
    // checks for it and instantiates it.
    globals->signature_descriptor = make_signature_descriptor();
    GlobalsRef g = globals;

    nb::object str_t = type_object(&PyUnicode_Type), dict_t = type_object(&PyDict_Type);
    nb::object any = m.attr("Any"), callable = m.attr("Callable");
    nb::object optional_str = str_t | nb::none();
    def(m, {.name = "_build_field_definitions",
            .doc = "Builds the input model's field definitions from a signature's parameters, type hints and the\n"
                   "parameter descriptions found in the tool description.",
            .params = {arg("params").ann(dict_t[nb::make_tuple(str_t, m.attr("inspect").attr("Parameter"))]),
                       arg("type_hints").ann(dict_t[nb::make_tuple(str_t, any)]),
                       arg("tool_description").ann(optional_str) = nb::none()},
            .returns = dict_t[nb::make_tuple(str_t, type_object(&PyTuple_Type)[nb::make_tuple(any, m.attr("Field"))])]},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return build_field_definitions(*g, a[0], a[1], a[2]); });
    def(m, {.name = "_extract_param_doc",
            .doc = "Finds the description of one parameter in a Google-style docstring's argument section.",
            .params = {arg("docstring").ann(str_t), arg("param_name").ann(str_t)},
            .returns = optional_str},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return extract_param_doc(*g, a[0], a[1]); });

    // Callable[P, R], which types both the function the decorator receives and the one it returns.
    nb::object func_t = callable[nb::make_tuple(P, R)];
    def(m,
        {.name = "tool",
         .doc = "Turns a function or a bound method into a Tool: its name, its description (the docstring), an\n"
                "input schema from its signature, type hints and docstring, and an output schema from its\n"
                "return hint.\n"
                "\n"
                "Use it bare (``@tool``), with arguments (``@tool(name=...)``), or call it with the function.",
         .params = {arg("_func").ann(func_t | nb::none()) = nb::none(), kwonly("name").ann(optional_str) = nb::none(),
                    kwonly("description").ann(optional_str) = nb::none(),
                    kwonly("title").ann(optional_str) = nb::none()},
         .returns = callable[nb::make_tuple(nb::make_tuple(func_t), func_t)] | func_t},
        captures(g, func_t), [](Args &a, const GlobalsRef & g, nb::handle func_t) -> nb::object {
            nb::object name = nb::borrow(a[1]), description = nb::borrow(a[2]), title = nb::borrow(a[3]);
            // Used bare as @tool, or called as tool(f), the function arrives as _func and the Tool
            // is made at once. @tool(name=...) returns the decorator instead.
            if (!a[0].is_none()) return make_tool(*g, a[0], name, description, title);
            return function({.name = "decorator", .qualname = "tool.<locals>.decorator", .module = g->module_name,
                             .params = {arg("func").ann(func_t)}, .returns = nb::borrow(func_t)},
                            captures(g, name, description, title), [](Args &d, const GlobalsRef & g, nb::handle name, nb::handle description, nb::handle title) -> nb::object {
                                // The decorator keeps the options it captured, so each function it
                                // decorates gets the same name, description and title.
                                return make_tool(*g, d[0], name, description, title);
                            });
        });

    // tool_class is set before anything can subscript Tool, since __class_getitem__ compares
    // against it.
    globals->tool_class = make_tool_class(m, g);
    m.attr("Tool") = globals->tool_class;

    nb::object list_t = type_object(&PyList_Type);
    // The default limit is 1000 pages, read again by load_mcp_tools on each call.
    m.attr("MAX_MCP_TOOL_PAGES") = 1000;
    def_async(m,
              {.name = "load_mcp_tools",
               .doc = "Lists the tools of an initialised MCP client session, every page of them, and converts each\n"
                      "into a Tool that calls it through that session.\n"
                      "\n"
                      "Raises:\n"
                      "    RuntimeError: When the server still announces a new page after MAX_MCP_TOOL_PAGES pages.",
               .params = {arg("session").ann(m.attr("ClientSession"))},
               .returns = list_t[m.attr("Tool")]},
              captures(g), [](Args a, const GlobalsRef & g) { return load_mcp_tools(g, nb::borrow(a[0])); });
}
