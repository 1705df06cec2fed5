// vexa_core.schema.schema_generator: pydantic models of a component main method's keyword arguments
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object inspect = interned("inspect"), any = interned("Any"), get_type_hints = interned("get_type_hints");
    nb::object config_dict = interned("ConfigDict"), create_model = interned("create_model");
    nb::object module_keyword = interned("__module__");
    nb::object analyze_method = interned("analyze_method");
    nb::object from_signature = interned("_generate_from_signature"), from_analyzer = interned("_generate_from_analyzer");
    nb::object self = interned("self"), config_keyword = interned("__config__");
};
using GlobalsRef = State<const Globals>;

/// A signature's parameter names are texts unless a hand-made __signature__ says otherwise; those are
/// not "self", with no error left set.
bool is_self(const Globals &g, nb::handle name) {
    // The str check comes first so that PyUnicode_Compare, which expects text, is reached only for
    // str names, and a result of 0 means the two texts are equal.
    return PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), g.self.ptr()) == 0;
}

/// The parameters of `method`'s signature, in order.
nb::object signature_parameters(const Globals &g, nb::handle method) {
    // A fresh inspect.signature on every call; values() yields the Parameter objects in
    // declaration order, which both generators rely on when they skip self.
    return g[g.inspect].attr("signature")(method).attr("parameters").attr("values")();
}

nb::object params_model_name(nb::handle class_name) {
    // %S formats the str() of the class name, so "Summarizer" gives the model name
    // "SummarizerParams".
    return steal(PyUnicode_FromFormat("%SParams", class_name.ptr()));
}

/// `create_model(name, __config__=ConfigDict(extra=extra, arbitrary_types_allowed=True), **fields)`.
nb::object create_params_model(const Globals &g, nb::handle class_name, const char *extra, nb::handle fields) {
    nb::dict kwargs;
    // extra decides what happens to keywords that have no field, either forbidden or kept.
    // arbitrary_types_allowed lets a hint that is a plain class with no pydantic schema still
    // serve as a field type.
    kwargs[g.config_keyword] = g[g.config_dict](nb::arg("extra") = extra, nb::arg("arbitrary_types_allowed") = true);
    // Named as the module that creates it: the model library would otherwise take the module of
    // whichever Python frame happens to run, as there is none of this module's own.
    kwargs[g.module_keyword] = g.module_name;
    // The fields are merged after the two reserved keys, so each parameter becomes one more
    // keyword of create_model beside __config__ and __module__.
    check(PyDict_Update(kwargs.ptr(), fields.ptr()));
    return call_with(g[g.create_model], nb::make_tuple(params_model_name(class_name)), kwargs);
}

nb::object generate_params_model(const Globals &g, nb::handle method, nb::handle class_name) {
    // The parameters other than self, used only to choose a generator.
    nb::list remaining;
    for (nb::handle parameter : signature_parameters(g, method))
        if (!is_self(g, parameter.attr("name"))) remaining.append(parameter);
    nb::object var_keyword = g[g.inspect].attr("Parameter").attr("VAR_KEYWORD");
    // Source analysis is chosen only when exactly one parameter is left and it is **kwargs. def
    // run(self, **kwargs) leaves 1 and goes to the analyzer. def run(self, text, **kwargs) leaves
    // 2 and goes to the signature.
    bool analyze = nb::len(remaining) == 1 && nb::object(remaining[0]).attr("kind").is(var_keyword);
    // The generator is read from the module by name at call time, so replacing
    // _generate_from_signature or _generate_from_analyzer on the module changes which code runs.
    return g[analyze ? g.from_analyzer : g.from_signature](method, class_name);
}

nb::object generate_from_signature(const Globals &g, nb::handle method, nb::handle class_name) {
    nb::object parameters = signature_parameters(g, method);
    nb::object hints;
    // Hints that cannot be resolved, such as a forward reference to an unknown name, fall back to
    // no hints, so every field becomes Any. BaseException subclasses that are not Exception, such
    // as KeyboardInterrupt, are rethrown.
    try {
        hints = g[g.get_type_hints](method);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        hints = nb::dict();
    }
    nb::object parameter_type = g[g.inspect].attr("Parameter");
    nb::object var_positional = parameter_type.attr("VAR_POSITIONAL"), var_keyword = parameter_type.attr("VAR_KEYWORD");
    nb::object empty = parameter_type.attr("empty");
    nb::object any = g[g.any];
    // Unknown keywords are forbidden unless the signature has **kwargs, which switches the model
    // to allow them.
    const char *extra = "forbid";
    nb::dict fields;
    for (nb::handle parameter : parameters) {
        nb::object name = parameter.attr("name"), kind = parameter.attr("kind");
        // *args has no keyword counterpart, so it yields no field.
        if (is_self(g, name) || kind.is(var_positional)) continue;
        if (kind.is(var_keyword)) {
            extra = "allow";
            continue;
        }
        // An unannotated parameter gets Any.
        nb::object hint = hints.attr("get")(name, any);
        nb::object default_value = parameter.attr("default");
        // The Ellipsis marks a field as required for create_model. For def run(self, n: int, k=3)
        // the fields are n: (int, ...) and k: (Any, 3).
        fields[name] = nb::make_tuple(hint, default_value.is(empty) ? nb::handle(Py_Ellipsis) : default_value);
    }
    return create_params_model(g, class_name, extra, fields);
}

nb::object generate_from_analyzer(const Globals &g, nb::handle method, nb::handle class_name) {
    // A stand-in for the component class while the method's source is analysed.
    ClassBuilder mock("MockClass", nb::make_tuple(), nullptr, "_generate_from_analyzer.<locals>.MockClass");
    mock.attr("__module__", g.module_name);
    nb::object mock_class = mock.build();
    mock_class.attr("_run") = method;
    nb::object any = g[g.any];
    try {
        // analyze_method receives the class and the method. Its profile's arg_usages supplies the
        // keyword names, split into required and optional.
        nb::object profile = g[g.analyze_method](mock_class, method);
        nb::object usages = profile.attr("arg_usages");
        nb::dict fields;
        // Required names get (Any, ...) and optional names get (Any, None). A name listed in both
        // ends up optional, because the optional loop runs second and overwrites it.
        for (nb::handle name : usages.attr("required")) fields[name] = nb::make_tuple(any, nb::handle(Py_Ellipsis));
        for (nb::handle name : usages.attr("optional")) fields[name] = nb::make_tuple(any, nb::none());
        // Extra keywords are always allowed here, because the method takes **kwargs.
        return create_params_model(g, class_name, "allow", fields);
    } catch (nb::python_error &e) {
        // Any Exception raised by the analysis or by building the model inside the try leads to
        // the empty model below; other BaseExceptions propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // A method whose source cannot be read or analysed accepts any keyword arguments.
    return create_params_model(g, class_name, "allow", nb::dict());
}

}  // namespace

void exec_schema_schema_generator(nb::module_ &m) {
    m.doc() = "Utility for generating Pydantic models from component methods.";
    // The imports become module attributes, which is where g[...] finds inspect, Any,
    // get_type_hints, ConfigDict, create_model and analyze_method when a function is called.
    m.attr("inspect") = import("inspect");
    from_import(m, "typing", {"Any", "Callable", "get_type_hints"});
    from_import(m, "pydantic", {"BaseModel", "ConfigDict", "create_model"});
    from_import(m, "vexa_core.schema.utils.analyzer", {"analyze_method"});
    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    nb::object callable = m.attr("Callable"), str_t = type_object(&PyUnicode_Type);
    // The return annotation, type[BaseModel], is built by subscripting type.
    nb::object model_type = type_object(&PyType_Type)[m.attr("BaseModel")];
    const char *args_doc =
        "\n"
        "Args:\n"
        "    method (Callable): The method to describe, normally taken from the class (so with self).\n"
        "    class_name (str): The component class name; the model is named after it plus \"Params\".\n"
        "\n"
        "Returns:\n"
        "    type[BaseModel]: The model class.";
    std::string public_doc = std::string("Generate a Pydantic model of a method's keyword arguments.\n"
                                         "\n"
                                         "A method whose only parameter besides self is **kwargs is described by the\n"
                                         "analysis of its source; any other method by its signature and type hints.\n") +
                             args_doc;
    std::string signature_doc = std::string("Generate the model from the method's signature and type hints.\n") + args_doc;
    std::string analyzer_doc = std::string("Generate the model from the analysis of the method's source.\n") + args_doc;
    // The docstrings must outlive the functions: they are copied at creation.
    def(m,
        {.name = "generate_params_model",
         .doc = public_doc.c_str(),
         .params = {arg("method").ann(callable), arg("class_name").ann(str_t)},
         .returns = model_type},
        captures(g), [](Args &a, const GlobalsRef & g) { return generate_params_model(*g, a[0], a[1]); });
    // The two private generators are exposed under the names that generate_params_model looks up
    // on the module.
    def(m,
        {.name = "_generate_from_signature",
         .doc = signature_doc.c_str(),
         .params = {arg("method").ann(callable), arg("class_name").ann(str_t)},
         .returns = model_type},
        captures(g), [](Args &a, const GlobalsRef & g) { return generate_from_signature(*g, a[0], a[1]); });
    def(m,
        {.name = "_generate_from_analyzer",
         .doc = analyzer_doc.c_str(),
         .params = {arg("method").ann(callable), arg("class_name").ann(str_t)},
         .returns = model_type},
        captures(g), [](Args &a, const GlobalsRef & g) { return generate_from_analyzer(*g, a[0], a[1]); });
}
