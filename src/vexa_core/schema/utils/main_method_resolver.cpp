// vexa_core.schema.utils.main_method_resolver: finds and validates the main method of a component class
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object abc = interned("ABC"), logger_manager = interned("LoggerManager");
    nb::object cls = interned("cls"), logger = interned("_logger");
    nb::object is_main = interned("__is_main__"), main_method = interned("__main_method__"), run = interned("_run");
    nb::object component = interned("Component");
    nb::object resolve_decorated = interned("_resolve_decorated"), resolve_property = interned("_resolve_property");
    nb::object resolve_legacy = interned("_resolve_legacy");
    nb::object validate_conflicts = interned("_validate_no_decorator_conflicts");
    nb::object warn_redundant = interned("_warn_if_redundant_property");
};
using GlobalsRef = State<const Globals>;

nb::object class_name(nb::handle cls) { return cls.attr("__name__"); }

/// The names of the marked callables in a class's own namespace, in definition order.
nb::list main_candidates(const Globals &g, nb::handle klass) {
    // Only the class's own `__dict__` is scanned, so inherited methods are not candidates. Mapping
    // items keep insertion order, which is definition order.
    nb::list names;
    nb::object items = steal(PyMapping_Items(klass.attr("__dict__").ptr()));
    for (nb::handle item : items) {
        nb::object value = item[1];
        // The mere presence of `__is_main__` on a callable marks it, whatever the attribute's
        // value.
        if (PyCallable_Check(value.ptr()) && has_attr(value, g.is_main)) names.append(item[0]);
    }
    return names;
}

// Messages go to the per-class logger set up in `__init__`.
void warn(const Globals &g, nb::handle self, nb::handle message) { log_warning(self.attr(g.logger), message); }

// ---- MainMethodResolver ----

nb::object validate_class(const Globals &g, nb::handle component_class) {
    // `__main_method__` is read through normal attribute lookup, so a value inherited from a base
    // class is checked too.
    nb::object name = attr_or_none(component_class, g.main_method);
    // A named method may be inherited; only a name that no lookup on the class finds raises.
    if (!name.is_none() && !has_attr(component_class, name))
        raise_format(PyExc_AttributeError, "Method %R specified in __main_method__ does not exist in %S", name.ptr(),
                     class_name(component_class).ptr());
    nb::list candidates = main_candidates(g, component_class);
    // More than one marked callable in the same class body raises. For example, `run` and
    // `execute` both marked gives "Multiple main methods defined in X: run, execute".
    if (nb::len(candidates) > 1) {
        nb::object joined = nb::str(", ").attr("join")(candidates);
        raise_format(PyExc_TypeError, "Multiple main methods defined in %S: %U", class_name(component_class).ptr(),
                     joined.ptr());
    }
    return nb::none();
}

// Precedence: decorated, then property, then legacy. `is_true` decides each step, so a falsy
// result falls through to the next source.
nb::object resolve(const Globals &g, nb::handle self) {
    nb::object method = self.attr(g.resolve_decorated)();
    if (is_true(method)) {
        // The redundancy warning is issued only when a decorated method wins.
        self.attr(g.warn_redundant)();
        return method;
    }
    method = self.attr(g.resolve_property)();
    if (is_true(method)) return method;
    return self.attr(g.resolve_legacy)();
}

nb::object resolve_decorated(const Globals &g, nb::handle self) {
    nb::object cls = self.attr(g.cls);
    nb::object abc = g[g.abc];
    nb::list classes_with_main;
    // The MRO is walked from `cls` outward, so the first entry collected belongs to the most
    // derived class with a marked method.
    for (nb::handle klass : cls.attr("__mro__")) {
        nb::object name = class_name(klass);
        // Any class named "Component", matched by name only, and `abc.ABC` itself are skipped.
        if ((PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), g.component.ptr()) == 0) || klass.is(abc))
            continue;
        nb::list candidates = main_candidates(g, klass);
        // Only the first marked name per class is kept; `validate_class` is what rejects a class
        // body with several.
        if (nb::len(candidates) > 0) classes_with_main.append(nb::make_tuple(klass, nb::object(candidates[0])));
    }
    if (nb::len(classes_with_main) == 0) return nb::none();
    nb::object first = classes_with_main[0];
    // The marked name is resolved on `cls`, not on the class that marked it. If Base marks `run`
    // and Child overrides `run` without a mark, Child's `run` is returned.
    nb::object actual_method = steal(PyObject_GetAttr(cls.ptr(), nb::object(first[1]).ptr()));
    self.attr(g.validate_conflicts)(classes_with_main, first[0], actual_method);
    return actual_method;
}

nb::object validate_no_decorator_conflicts(const Globals &g, nb::handle self, nb::handle classes_with_main,
                                           nb::handle most_derived_class, nb::handle actual_method) {
    nb::object cls = self.attr(g.cls);
    // Nothing can conflict when only one class marks a method, or when `cls` marks one itself.
    if (nb::len(classes_with_main) <= 1 || cls.is(most_derived_class)) return nb::none();
    bool first = true;
    for (nb::handle pair : classes_with_main) {
        // The first entry is skipped because it produced `actual_method`.
        if (std::exchange(first, false)) continue;
        nb::object method = steal(PyObject_GetAttr(cls.ptr(), nb::object(pair[1]).ptr()));
        // This is an identity check of each other ancestor's marked name, resolved on `cls`. If A
        // marks `run` and B marks `go`, `cls.go` is not `cls.run` and TypeError is raised. If both
        // mark `run`, the lookup returns the same object and nothing is raised.
        if (!method.is(actual_method))
            raise_format(PyExc_TypeError,
                         "Conflicting main methods inherited from multiple ancestors in %S. Please explicitly "
                         "override with @main decorator.",
                         class_name(cls).ptr());
    }
    return nb::none();
}

nb::object resolve_property(const Globals &g, nb::handle self) {
    nb::object cls = self.attr(g.cls);
    // Both the name and the method are looked up through inheritance.
    nb::object name = attr_or_none(cls, g.main_method);
    if (name.is_none()) return nb::none();
    // A name that no lookup finds yields None here, whereas `validate_class` raises for it.
    return attr_or_none(cls, name);
}

nb::object resolve_legacy(const Globals &g, nb::handle self) {
    nb::object cls = self.attr(g.cls);
    // `_run` may be inherited. The warning below is logged on each resolve that falls back to it.
    if (!has_attr(cls, g.run)) return nb::none();
    warn(g, self,
         steal(PyUnicode_FromFormat("Using legacy _run method for %S. Consider using @main decorator to explicitly "
                                    "declare the main entrypoint.",
                                    class_name(cls).ptr())));
    return cls.attr(g.run);
}

nb::object warn_if_redundant_property(const Globals &g, nb::handle self) {
    nb::object cls = self.attr(g.cls);
    // Only a `__main_method__` in the class's own body warns; an inherited one does not. An
    // explicit None value counts as absent.
    nb::object declared = cls.attr("__dict__").attr("get")(g.main_method);
    if (declared.is_none()) return nb::none();
    warn(g, self,
         steal(PyUnicode_FromFormat("Both @main decorator and __main_method__ property are defined in %S. The @main "
                                    "decorator takes precedence. This redundant configuration should be resolved.",
                                    class_name(cls).ptr())));
    return nb::none();
}

}  // namespace

void exec_schema_utils_main_method_resolver(nb::module_ &m) {
    m.doc() = "Resolves the main method of a Component class.";
    // These names are stored in the module namespace because the Globals lookups read them from
    // there.
    m.attr("ABC") = import_from("abc", "ABC");
    m.attr("Callable") = import_from("typing", "Callable");
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");
    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    nb::object type_t = type_object(&PyType_Type);
    nb::object optional_callable = m.attr("Callable") | nb::none();

    // The class has no base classes; `cls` is its only instance state.
    ClassBuilder cls("MainMethodResolver", nb::make_tuple(),
                     "Resolves the main method of a Component class.\n"
                     "\n"
                     "Precedence: the most derived method marked with @main, then the method named by\n"
                     "__main_method__, then the legacy _run method (with a warning).\n"
                     "\n"
                     "Attributes:\n"
                     "    cls (type): The component class being resolved.");
    cls.method({.name = "__init__",
                .doc = "Initialize the resolver for a component class.\n\n"
                       "Args:\n    component_class (type): The component class to resolve.",
                .params = {arg("self"), arg("component_class").ann(type_t)},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::handle self = a[0], component_class = a[1];
                   self.attr(g->cls) = component_class;
                   nb::object name =
                       steal(PyUnicode_FromFormat("MainMethodResolver.%S", class_name(component_class).ptr()));
                   self.attr(g->logger) = (*g)[g->logger_manager]().attr("get_logger")(name);
                   return nb::none();
               });
    cls.method({.name = "validate_class",
                .doc = "Validate the main-method declarations of a component class body.\n\n"
                       "Args:\n    component_class (type): The class to validate.\n\n"
                       "Raises:\n"
                       "    AttributeError: When __main_method__ names a method the class does not have.\n"
                       "    TypeError: When the class body marks more than one main method.",
                .params = {arg("component_class").ann(type_t)},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return validate_class(*g, a[0]); });
    // Wrapped as a staticmethod, `validate_class` is called with the class alone and takes no
    // self.
    cls.decorate("validate_class", type_object(&PyStaticMethod_Type));
    cls.method({.name = "resolve",
                .doc = "Resolve the main method of the class.\n\n"
                       "Returns:\n    Callable | None: The main method, or None when there is none.",
                .params = {arg("self")},
                .returns = optional_callable},
               captures(g), [](Args &a, const GlobalsRef & g) { return resolve(*g, a[0]); });
    cls.method({.name = "_resolve_decorated",
                .doc = "Return the most derived method marked with @main, or None.",
                .params = {arg("self")},
                .returns = optional_callable},
               captures(g), [](Args &a, const GlobalsRef & g) { return resolve_decorated(*g, a[0]); });
    // `list[tuple[type, str]]`, the (class, marked name) pairs that `_resolve_decorated` collects.
    nb::object pair_list = type_object(&PyList_Type)[type_object(&PyTuple_Type)[nb::make_tuple(
        type_t, type_object(&PyUnicode_Type))]];
    cls.method({.name = "_validate_no_decorator_conflicts",
                .doc = "Raise TypeError when inherited @main methods disagree and the class marks none itself.",
                .params = {arg("self"), arg("classes_with_main").ann(pair_list), arg("most_derived_class").ann(type_t),
                           arg("actual_method").ann(m.attr("Callable"))},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return validate_no_decorator_conflicts(*g, a[0], a[1], a[2], a[3]); });
    cls.method({.name = "_resolve_property",
                .doc = "Return the method named by __main_method__, or None.",
                .params = {arg("self")},
                .returns = optional_callable},
               captures(g), [](Args &a, const GlobalsRef & g) { return resolve_property(*g, a[0]); });
    cls.method({.name = "_resolve_legacy",
                .doc = "Return the legacy _run method with a warning, or None.",
                .params = {arg("self")},
                .returns = optional_callable},
               captures(g), [](Args &a, const GlobalsRef & g) { return resolve_legacy(*g, a[0]); });
    cls.method({.name = "_warn_if_redundant_property",
                .doc = "Warn when the class body sets __main_method__ beside a @main method.",
                .params = {arg("self")},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return warn_if_redundant_property(*g, a[0]); });
    m.attr("MainMethodResolver") = cls.build();
}
