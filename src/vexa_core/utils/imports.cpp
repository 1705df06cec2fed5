// vexa_core.utils.imports: checks for optional packages and the deprecation decorator
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// A text argument stands for a list holding that one text.
nb::object as_list(nb::handle value) {
    // A str is itself iterable by character, so without this check a single name such as "numpy"
    // would be looked up letter by letter. Any other value is returned as it is and iterated by
    // the caller.
    if (PyUnicode_Check(value.ptr())) {
        nb::list one;
        one.append(value);
        return one;
    }
    return nb::borrow(value);
}

/// Each item as text between `prefix` and `suffix`, joined with `separator`.
nb::object join_wrapped(nb::handle items, const char *prefix, const char *suffix, const char *separator) {
    nb::list parts;
    // Each item goes through %S, so it is written as its str(). Example: items ["a", "b"] with
    // prefix "'", suffix "'" and separator ", " give "'a', 'b'".
    for (nb::handle item : items) parts.append(steal(PyUnicode_FromFormat("%s%S%s", prefix, item.ptr(), suffix)));
    return nb::str(separator).attr("join")(parts);
}

// The arguments are read by position as the def below declares them: a[0] packages, a[1]
// error_message, a[2] install_instructions, a[3] extras. The function returns None only when every
// package is found; otherwise it raises.
nb::object check_optional_packages(nb::handle globals, Args &a) {
    // importlib has a util attribute here only because the module exec imports "importlib.util"
    // before it stores importlib.
    nb::object find_spec = module_global(globals, "importlib").attr("util").attr("find_spec");
    nb::list missing;
    for (nb::handle name : as_list(a[0]))
        if (find_spec(name).is_none()) missing.append(name);
    if (PyList_GET_SIZE(missing.ptr()) == 0) return nb::none();

    nb::object message = nb::borrow(a[1]);
    // An empty error_message counts as not given, the same as None.
    if (!is_true(message))
        message = nb::str("The following packages are missing: ") + join_wrapped(missing, "'", "'", ", ");
    nb::object instructions = nb::borrow(a[2]);
    if (instructions.is_none()) {
        // Extras may be one str or a non-empty list; None or an empty list fall to the generic
        // text. Example: ["a", "b"] gives "Please install the required extras with 'uv sync
        // --extra a --extra b'".
        if (is_true(a[3]))
            instructions = nb::str("Please install the required extras with 'uv sync ") +
                           join_wrapped(as_list(a[3]), "--extra ", "", " ") + nb::str("'");
        else
            instructions = nb::str("Please update your environment with 'uv sync' or install the required extras "
                                   "with 'uv sync --extra <extras>'");
    }
    // Example of the full text: "The following packages are missing: 'x'.\nPlease update your
    // environment with ...".
    raise_object(steal(PyObject_CallOneArg(PyExc_ImportError,
                                           (message + nb::str(".\n") + instructions).ptr())));
}

const char *const check_optional_packages_doc =
    "Raises ImportError naming every package of `packages` that cannot be found.\n"
    "\n"
    "The message is `error_message` when given, else a list of the missing packages; the install\n"
    "instructions are `install_instructions` when given, else a `uv sync` command for `extras`.";

/// Replaces the class's __new__ by one that issues the deprecation warning first. Arguments go on to
/// a __new__ of the class's own or of a base; object.__new__ gets the class alone, as it refuses
/// extra arguments once __new__ is overridden (they still reach __init__).
nb::object wrap_class(nb::handle globals, nb::handle function_decorator, nb::handle cls) {
    // The marker does nothing itself. update_wrapper gives it the class's name, qualname, module
    // and docstring, so the deprecation decorator sees the class. updated=() keeps the class's
    // __dict__ from being merged into the function's.
    nb::object marker = function({.name = "deprecated_class_marker",
                                  .qualname = "deprecated.<locals>.decorator.<locals>.deprecated_class_marker",
                                  .returns = nb::none()},
                                 [](Args &) -> nb::object { return nb::none(); });
    module_global(globals, "functools").attr("update_wrapper")(marker, cls, nb::arg("updated") = nb::tuple());
    nb::object emit_warning = function_decorator(marker);
    // Read before the replacement, so the wrapper reaches the earlier __new__ (the class's own or
    // an inherited one) and not itself.
    nb::object original_new = cls.attr("__new__");
    nb::object object_new = type_object(&PyBaseObject_Type).attr("__new__");

    nb::object any = module_global(globals, "Any");
    nb::object wrapped_new = function(
        {.name = "wrapped_new",
         .qualname = "deprecated.<locals>.decorator.<locals>.wrapped_new",
         .params = {arg("cls").ann(type_object(&PyType_Type)), varargs().ann(any), varkw().ann(any)},
         .returns = any},
        captures(emit_warning, original_new, object_new), [](Args &a, nb::handle emit_warning, nb::handle original_new, nb::handle object_new) -> nb::object {
            emit_warning();
            // Example: a class with no __new__ of its own resolves to object.__new__, which is
            // called with the class alone.
            if (original_new.is(object_new)) return original_new(a[0]);
            // The class is placed in front of the caller's positional arguments, since
            // original_new is called unbound.
            nb::object args = steal(PySequence_Concat(nb::make_tuple(a[0]).ptr(), a.var().ptr()));
            return call_with(original_new, args, a.kw());
        });
    // Stored as a staticmethod, the form __new__ takes when defined in a class body, so the class
    // arrives explicitly as a[0].
    cls.attr("__new__") = steal(PyStaticMethod_New(wrapped_new.ptr()));
    // Set on the class itself. The decorator checks the class's own __dict__, so a subclass of a
    // decorated class does not count as decorated.
    nb::setattr(cls, nb::str(module_global(globals, "_DEPRECATED_MARKER_ATTR")), nb::bool_(true));
    return nb::borrow(cls);
}

const char *const deprecated_doc =
    "Marks a function or a class as deprecated between `deprecated_in` and `removed_in`.\n"
    "\n"
    "A function is wrapped by the deprecation package's decorator. A class stays the same class: each\n"
    "creation of an instance issues the package's warning first. Decorating a class twice changes nothing.";

}  // namespace

// Every global is stored here first; the functions look them up by name only when they are called.
void exec_utils_imports(nb::module_ &m) {
    m.doc() = "Checks for optional packages and the deprecation decorator.";
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    m.attr("_deprecated") = import_from("deprecation", "deprecated");
    m.attr("functools") = import("functools");
    import("importlib.util");
    m.attr("importlib") = import("importlib");
    m.attr("inspect") = import("inspect");
    // Binds Any, Callable, TypeVar and overload in the module as well, and returns typing for the
    // annotations below.
    nb::module_ typing = from_import(m, "typing", {"Any", "Callable", "TypeVar", "overload"});

    nb::object str_type = type_object(&PyUnicode_Type);
    nb::object optional_str = str_type | nb::none();
    nb::object list_of_str = type_object(&PyList_Type)[str_type];
    def(m,
        {.name = "check_optional_packages",
         .doc = check_optional_packages_doc,
         .params = {arg("packages").ann(str_type | list_of_str), arg("error_message").ann(optional_str) = nb::none(),
                    arg("install_instructions").ann(optional_str) = nb::none(),
                    arg("extras").ann(str_type | list_of_str | nb::none()) = nb::none()},
         .returns = nb::none()},
        captures(g), [](Args &a, nb::handle g) -> nb::object { return check_optional_packages(g, a); });

    nb::object any = typing.attr("Any");
    nb::object callable_any = typing.attr("Callable")[nb::make_tuple(nb::ellipsis(), any)];
    // _T is bound to Callable[..., Any] and stands for a decorated callable; _C is unbound and
    // stands for a decorated class.
    nb::object t = typing.attr("TypeVar")("_T", nb::arg("bound") = callable_any);
    nb::object c = typing.attr("TypeVar")("_C");
    // Set so both type variables report this module as their home.
    for (nb::handle type_var : {t, c}) type_var.attr("__module__") = m.attr("__name__");
    m.attr("_T") = t;
    m.attr("_C") = c;
    m.attr("_DEPRECATED_MARKER_ATTR") = "__vexa_deprecated_wrapped__";

    nb::list decorated_params;
    decorated_params.append(t);

    // The two forms for static type checkers: a class maps to the same class, a callable to the same
    // callable type.
    nb::list class_params;
    // type[_C], built by subscripting type itself.
    class_params.append(nb::handle((PyObject *) &PyType_Type)[c]);
    nb::object class_form = typing.attr("Callable")[nb::make_tuple(class_params, nb::handle((PyObject *) &PyType_Type)[c])];
    nb::object callable_form = typing.attr("Callable")[nb::make_tuple(decorated_params, t)];
    std::vector<nb::object> forms;
    for (nb::handle returns : {class_form, callable_form})
        forms.push_back(function({.name = "deprecated",
                                  .params = {arg("deprecated_in").ann(str_type), arg("removed_in").ann(str_type),
                                             arg("current_version").ann(optional_str) = nb::none(),
                                             arg("details").ann(str_type) = nb::str("")},
                                  .returns = nb::borrow(returns)},
                                 [](Args &) -> nb::object { return nb::none(); }));
    // Registers the two signature-only forms as the overloads of "deprecated". Their bodies just
    // return None.
    record_overloads(m.attr("__name__"), "deprecated", {forms[0], forms[1]});

    def(m,
        {.name = "deprecated",
         .doc = deprecated_doc,
         .params = {arg("deprecated_in").ann(str_type), arg("removed_in").ann(str_type),
                    arg("current_version").ann(optional_str) = nb::none(), arg("details").ann(str_type) = nb::str("")},
         .returns = typing.attr("Callable")[nb::make_tuple(decorated_params, t)]},
        captures(g), [](Args &a, nb::handle g) -> nb::object {
            // Built once per deprecated(...) call and shared by every object the returned
            // decorator receives.
            nb::object function_decorator =
                module_global(g, "_deprecated")(nb::arg("deprecated_in") = a[0], nb::arg("removed_in") = a[1],
                                                nb::arg("current_version") = a[2], nb::arg("details") = a[3]);
            return function({.name = "decorator",
                             .qualname = "deprecated.<locals>.decorator",
                             .params = {arg("obj")}},
                            captures(nb::borrow(g), function_decorator),
                            [](Args &d, nb::handle g, nb::handle function_decorator) -> nb::object {
                                nb::handle obj = d[0];
                                // Anything that is not a class, a function included, goes straight
                                // to the deprecation package's decorator.
                                if (!is_true(module_global(g, "inspect").attr("isclass")(obj)))
                                    return function_decorator(obj);
                                nb::object marker = module_global(g, "_DEPRECATED_MARKER_ATTR");
                                // Example: a class decorated twice finds the marker on the second
                                // pass and is returned unchanged, so its __new__ is not wrapped a
                                // second time.
                                if (is_true(obj.attr("__dict__").attr("get")(marker))) return nb::borrow(obj);
                                return wrap_class(g, function_decorator, obj);
                            });
        });
}
