// vexa_core.utils.repr: short previews of values for record representations and log text
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- _TruncatedIterable ----

nb::object make_truncated_iterable(nb::handle globals) {
    // The type variable is read from the module globals, so the module must bind "T" before this
    // builder runs.
    nb::object t = module_global(globals, "T");
    nb::object generic = module_global(globals, "Generic")[t];
    ClassBuilder cls("_TruncatedIterable", nb::make_tuple(generic),
                     "Truncated iterable that keeps its first and last elements visible.");
    nb::object list_of_t = type_object(&PyList_Type)[t];
    nb::object int_type = type_object(&PyLong_Type);
    cls.annotate("items", list_of_t).annotate("max_items_preview", int_type);
    // The default for max_items_preview is read once, while the class is built, so a later change
    // to MAX_ITEMS_PREVIEW alters the module's limit but not this default.
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("items").ann(module_global(globals, "Iterable")[t]),
                           arg("max_items_preview").ann(int_type) = module_global(globals, "MAX_ITEMS_PREVIEW")},
                .returns = nb::none()},
               [](Args &a) -> nb::object {
                   // PySequence_List copies any iterable into a new list, so a generator is
                   // consumed here once and every later repr reads the stored list; a tuple (1, 2)
                   // is stored as [1, 2].
                   a[0].attr("items") = steal(PySequence_List(a[1].ptr()));
                   a[0].attr("max_items_preview") = a[2];
                   return nb::none();
               });
    cls.method({.name = "__repr__", .params = {arg("self")}, .returns = type_object(&PyUnicode_Type)},
               [](Args &a) -> nb::object {
                   nb::object items = a[0].attr("items");
                   nb::object count = steal(PyLong_FromSsize_t(check(PyObject_Length(items.ptr()))));
                   // The limit is compared by Python, so any object that compares with an int
                   // works. With limit 3, [1, 2, 3] shows as "[1, 2, 3]" and [1, 2, 3, 4] as "[1,
                   // ..., 4]".
                   if (check(PyObject_RichCompareBool(count.ptr(), a[0].attr("max_items_preview").ptr(), Py_LE)))
                       return steal(PyObject_Str(items.ptr()));
                   nb::object first = steal(PySequence_GetItem(items.ptr(), 0));
                   nb::object last = steal(PySequence_GetItem(items.ptr(), -1));
                   // %R applies repr to both ends, so strings stay quoted: ['a', 'b', 'c', 'd']
                   // gives "['a', ..., 'd']".
                   return steal(PyUnicode_FromFormat("[%R, ..., %R]", first.ptr(), last.ptr()));
               });
    return cls.build();
}

// ---- get_value_repr ----

/// A mapping being previewed, with its preview: the path from the outermost mapping down.
struct PreviewFrame {
    PyObject *source;   // borrowed: held by the caller's value
    PyObject *preview;  // borrowed: held by the enclosing frame's result
};

nb::object preview(nb::handle globals, nb::handle value, std::vector<PreviewFrame> &path);

/// `value[:MAX_PREVIEW_LENGTH] + "..." if len(value) > MAX_PREVIEW_LENGTH else value`, with the limit's
/// comparison and slicing done by Python: a patched limit of any type behaves (and fails) as in that
/// expression, and a limit beyond any text's length is no limit.
nb::object preview_text(nb::handle globals, nb::handle text) {
    nb::object limit = module_global(globals, "MAX_PREVIEW_LENGTH");
    // Only an exact, non-negative int that fits a long long takes the direct path. A bool, an int
    // subclass, a negative or a huge limit falls through to Python's comparison and slicing, so a
    // limit of -2 cuts the last two characters and appends "...".
    if (PyLong_CheckExact(limit.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (overflow == 0 && n >= 0) {
            // Lengths count code points. With the limit 25, a 30-character text becomes its first
            // 25 characters plus "...", 28 in all.
            if (PyUnicode_GET_LENGTH(text.ptr()) <= n) return nb::borrow(text);
            nb::object head = steal(PyUnicode_Substring(text.ptr(), 0, (Py_ssize_t) n));
            return steal(PyUnicode_Concat(head.ptr(), nb::str("...").ptr()));
        }
    }
    nb::object length = steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text.ptr())));
    if (!check(PyObject_RichCompareBool(length.ptr(), limit.ptr(), Py_GT))) return nb::borrow(text);
    // slice(None, limit) is what value[:limit] builds, so a limit that cannot slice fails here as
    // the expression would.
    nb::object cut = steal(PySlice_New(nullptr, limit.ptr(), nullptr));
    nb::object head = steal(PyObject_GetItem(text.ptr(), cut.ptr()));
    return steal(PyNumber_Add(head.ptr(), nb::str("...").ptr()));
}

nb::object preview_mapping(nb::handle globals, nb::handle mapping, std::vector<PreviewFrame> &path) {
    // A mapping that contains itself previews as its own preview, so the result's repr shows the same
    // "{...}" placeholder that the mapping's repr shows.
    for (const PreviewFrame &frame : path)
        if (frame.source == mapping.ptr()) return nb::borrow(frame.preview);
    nb::dict result;
    // The frame is pushed before any value is previewed, so a value that refers back to this
    // mapping finds it. The borrowed result pointer stays valid because `result` outlives every
    // nested call.
    path.push_back({mapping.ptr(), result.ptr()});
    // Calling items() on the object itself means a dict subclass's own items() decides what is
    // previewed.
    nb::object items = mapping.attr("items")();
    for (nb::handle item : items) {
        nb::object key = steal(PySequence_GetItem(item.ptr(), 0));
        nb::object value = steal(PySequence_GetItem(item.ptr(), 1));
        // Keys are kept as they are; only values are previewed, recursively.
        result[key] = preview(globals, value, path);
    }
    // If a nested preview raises, this pop is skipped, which is harmless: the path lives only for
    // one get_value_repr call.
    path.pop_back();
    return result;
}

nb::object preview(nb::handle globals, nb::handle value, std::vector<PreviewFrame> &path) {
    PyObject *v = value.ptr();
    // The type checks accept subclasses, and str is tested first; sets, ints, None and any other
    // objects reach the final return and come back as the same object.
    if (PyUnicode_Check(v)) return preview_text(globals, value);
    if (PyBytes_Check(v)) return nb::str("(Binary content)");
    // The class is looked up at call time, so a replaced _TruncatedIterable is used, with its own
    // default limit.
    if (PyList_Check(v) || PyTuple_Check(v)) return module_global(globals, "_TruncatedIterable")(value);
    if (PyDict_Check(v)) return preview_mapping(globals, value, path);
    return nb::borrow(value);
}

}  // namespace

void exec_utils_repr(nb::module_ &m) {
    m.doc() = "Representation utilities.";
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::module_ typing = from_import(m, "typing", {"Any", "Generic", "Iterable", "TypeVar"});

    // preview_text reads MAX_PREVIEW_LENGTH on every call, so changing this attribute later
    // changes truncation.
    m.attr("MAX_PREVIEW_LENGTH") = 25;
    m.attr("MAX_ITEMS_PREVIEW") = 3;
    nb::object t = typing.attr("TypeVar")("T");
    // Setting __module__ makes the TypeVar report this module instead of typing.
    t.attr("__module__") = m.attr("__name__");
    m.attr("T") = t;
    m.attr("_TruncatedIterable") = make_truncated_iterable(g);

    nb::object any = typing.attr("Any");
    def(m,
        {.name = "get_value_repr",
         .doc = "Returns a short preview of `value` for representations and log text.\n\n"
                "Text longer than MAX_PREVIEW_LENGTH characters is cut and followed by \"...\"; bytes become\n"
                "\"(Binary content)\"; lists and tuples show at most MAX_ITEMS_PREVIEW items, else their first\n"
                "and last; dictionaries are previewed value by value. Other values come back unchanged.",
         .params = {arg("value").ann(any)},
         .returns = any},
        [g](Args &a) -> nb::object {
            // Each call starts an empty path, so self-references are tracked only within the one
            // value being previewed.
            std::vector<PreviewFrame> path;
            return preview(g, a[0], path);
        });
}
