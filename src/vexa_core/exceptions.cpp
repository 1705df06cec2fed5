// vexa_core.exceptions: the base of the normalised errors of the libraries built on vexa_core
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- DebugInfo ----

nb::object make_debug_info(nb::handle globals) {
    // total=False makes every key optional except class_name, which Required keeps mandatory.
    ClassBuilder cls("DebugInfo", nb::make_tuple(module_global(globals, "TypedDict")),
                     "Internal detail of an error; `class_name` is always present.");
    nb::object str_type = type_object(&PyUnicode_Type);
    cls.keyword("total", nb::bool_(false))
        .annotate("class_name", module_global(globals, "Required")[str_type])
        .annotate("error_type", str_type)
        .annotate("original_message", str_type)
        .annotate("traceback", str_type);
    return cls.build();
}

// ---- BaseError ----

const char *const base_error_doc =
    "Base of the normalised errors of the libraries built on vexa_core.\n"
    "\n"
    "Rules for subclasses:\n"
    "1. Every concrete subclass declares ``code`` in the format ``VEXA-<LIB>-<NAME>``: two to five capital\n"
    "   letters for the library, then capital letters, digits or underscores for the error.\n"
    "2. Every concrete subclass declares ``default_message``.\n"
    "3. Codes are registered when the class is defined and are unique in the process.\n"
    "4. An intermediate base that is never raised itself passes ``abstract=True`` in its class statement.\n"
    "5. A subclass that also derives from a built-in exception lists BaseError first among its bases.";

/// Checks a concrete subclass's own code and default message and registers the code. Running a class
/// statement again (same module and qualified name) replaces the registered class.
void register_subclass(nb::handle globals, nb::handle cls) {
    // The class's own __dict__, so a code or default_message inherited from a parent does not
    // count: each concrete subclass declares both itself.
    nb::object own = cls.attr("__dict__");
    nb::object name = cls.attr("__name__");
    // An empty default_message fails as well, because the test is truthiness.
    if (!is_true(own.attr("get")("default_message")))
        raise_format(PyExc_TypeError, "%S must define default_message", name.ptr());
    nb::object code = own.attr("get")("code");
    // For example, "VEXA-INF-AUTH" passes, while "VEXA-I-AUTH" (one letter for the library) and
    // "VEXA-inf-AUTH" (lower case) fail.
    if (!is_true(code) || module_global(globals, "_CODE_PATTERN").attr("fullmatch")(code).is_none())
        raise_format(PyExc_TypeError, "%S needs code like VEXA-INF-AUTH", name.ptr());
    nb::object registry = module_global(globals, "_REGISTRY");
    nb::object existing = registry.attr("get")(code);
    // A registered code is accepted again only for a class with the same module and qualified
    // name, such as a class statement run again; that class then replaces the old one.
    if (!existing.is_none()) {
        bool same = existing.attr("__module__").equal(cls.attr("__module__")) &&
                    existing.attr("__qualname__").equal(cls.attr("__qualname__"));
        if (!same)
            raise_format(PyExc_TypeError, "%S already used by %S", code.ptr(), existing.attr("__name__").ptr());
    }
    registry[code] = cls;
}

nb::object make_base_error(nb::handle globals) {
    ClassBuilder cls("BaseError", nb::make_tuple(type_object((PyTypeObject *) PyExc_Exception)), base_error_doc);
    // The class cell lets the methods call super() on BaseError before the class object exists.
    nb::object cell = cls.class_cell();
    nb::object g = nb::borrow(globals);
    nb::object str_type = type_object(&PyUnicode_Type);
    nb::object optional_str = str_type | nb::none();
    // Both default to None on BaseError, so BaseError itself has no message to fall back on.
    cls.annotate("code", optional_str, nb::none()).annotate("default_message", optional_str, nb::none());

    cls.method({.name = "__init__",
                .params = {arg("self"), arg("message").ann(optional_str) = nb::none(),
                           kwonly("debug_info").ann(module_global(globals, "DebugInfo") | nb::none()) = nb::none()},
                .returns = nb::none()},
               captures(cell), [](Args &a, nb::handle cell) -> nb::object {
                   // debug_info is keyword-only, so it sits after message in the arguments.
                   nb::handle self = a[0], message = a[1], debug_info = a[2];
                   nb::object default_message = self.attr("default_message");
                   nb::object type_name = type_of(self).attr("__name__");
                   // An empty message counts as none: with no default it would leave no text to show.
                   if (!is_true(message) && default_message.is_none())
                       raise_format(PyExc_TypeError,
                                    "%R has no message. Please either pass `message` or define `default_message`.",
                                    type_name.ptr());
                   self.attr("message") = is_true(message) ? nb::borrow(message) : default_message;
                   // A falsy debug_info, None or {}, is replaced by a dict holding only
                   // class_name, so debug_info always has that key.
                   if (is_true(debug_info)) {
                       self.attr("debug_info") = debug_info;
                   } else {
                       nb::dict info;
                       info["class_name"] = type_name;
                       self.attr("debug_info") = info;
                   }
                   // Exception's args become (message,), the same text that __str__ returns.
                   super_of(cell, self).attr("__init__")(self.attr("message"));
                   return nb::none();
               });

    cls.method({.name = "__str__", .params = {arg("self")}, .returns = str_type},
               [](Args &a) -> nb::object { return a[0].attr("message"); });

    cls.method({.name = "__init_subclass__",
                .params = {arg("cls"), arg("abstract").ann(type_object(&PyBool_Type)) = nb::bool_(false),
                           varkw().ann(module_global(globals, "Any"))},
                .returns = nb::none()},
               captures(g, cell), [](Args &a, nb::handle g, nb::handle cell) -> nb::object {
                   // Extra class keywords go on to the parent's __init_subclass__; abstract is
                   // consumed here and not passed on.
                   nb::object parent = super_of(cell, a[0]).attr("__init_subclass__");
                   call_with(parent, nb::tuple(), a.kw());
                   // Abstract bases skip the checks and the registry entirely.
                   if (!is_true(a[1])) register_subclass(g, a[0]);
                   return nb::none();
               });
    // type() makes a `def __init_subclass__` a class method by itself, but only for Python functions.
    cls.decorate("__init_subclass__", type_object(&PyClassMethod_Type));
    return cls.build();
}

}  // namespace

void exec_exceptions(nb::module_ &m) {
    m.doc() = "Shared base exception for the normalised errors of the VEXA libraries.";
    // The module's own dict is passed to the builders, so module_global reads names such as
    // _CODE_PATTERN and _REGISTRY when a subclass is defined, not when the builders run.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::module_ re = import("re");
    m.attr("re") = re;
    from_import(m, "typing", {"Any", "Required", "TypedDict"});

    m.attr("DebugInfo") = make_debug_info(g);
    // Set before BaseError exists, and so before any subclass runs register_subclass.
    m.attr("_CODE_PATTERN") = re.attr("compile")("^VEXA-[A-Z]{2,5}-[A-Z0-9_]+$");  // lint-ignore
    nb::dict annotations;
    // The value type is written as type["BaseError"], a string forward reference, since BaseError
    // is built afterwards.
    annotations["_REGISTRY"] =
        type_object(&PyDict_Type)[nb::make_tuple(type_object(&PyUnicode_Type), type_object(&PyType_Type)["BaseError"])];
    m.attr("__annotations__") = annotations;
    // Starts empty; each concrete subclass adds its code when its class statement runs.
    m.attr("_REGISTRY") = nb::dict();
    m.attr("BaseError") = make_base_error(g);
}
