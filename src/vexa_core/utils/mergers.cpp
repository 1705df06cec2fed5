// vexa_core.utils.mergers: merger functions that reduce one value per item to a single value
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object pick_first = interned("_pick_first"), pick_last = interned("_pick_last");
    nb::object concatenate = interned("_concatenate");
    nb::object build_merge = interned("_build_merge_overlapping_strings");
    nb::object get_common_prefix = interned("_get_common_prefix"), find_overlap = interned("_find_overlap");
    nb::object strip = interned("strip"), join = interned("join");
};
using GlobalsRef = State<const Globals>;

const char *const module_doc =
    "Defines a collection of merger functions.\n"
    "\n"
    "A merger function takes one list of values, one per merged item in item order, and returns the\n"
    "merged value.\n"
    "\n"
    "Deprecated: this module will be removed in a future release. Use vexa_retrieval.chunk_processor.mergers\n"
    "instead.";

// ---- pickers ----

/// values[index] when `values` is true, else None: the list's truth counts, not the element's.
nb::object pick(nb::handle values, Py_ssize_t index) {
    if (!is_true(values)) return nb::none();
    return steal(PyObject_GetItem(values.ptr(), nb::int_(index).ptr()));
}

// ---- concatenation ----

/// str() of every value, in order, into a new list (the caller's list is never touched). The values are
/// user data: a deeply nested one must not reach the interpreter's own recursive repr.
nb::list text_forms(nb::handle values) {
    nb::list texts;
    for (nb::handle value : values) texts.append(bounded_str(value));
    return texts;
}

// ---- common prefix ----

/// Whether `a[a_start:a_start+n] == b[b_start:b_start+n]`, code point by code point, without slicing.
bool same_code_points(PyObject *a, Py_ssize_t a_start, PyObject *b, Py_ssize_t b_start, Py_ssize_t n) {
    int kind = PyUnicode_KIND(a), kind_b = PyUnicode_KIND(b);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    if (kind == kind_b)
        return std::memcmp((const char *) da + a_start * kind, (const char *) db + b_start * kind,
                           (size_t) (n * kind)) == 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, da, a_start + i) != PyUnicode_READ(kind_b, db, b_start + i)) return false;
    return true;
}

/// Reads a text line by line where str.splitlines(keepends=True) would split it, one line at a time, so
/// the prefix walk looks only at the lines it compares.
struct LineReader {
    PyObject *text;  // borrowed: held by the caller's sequence
    int kind;
    const void *data;
    Py_ssize_t length, pos = 0;

    explicit LineReader(PyObject *s)
        : text(s), kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), length(PyUnicode_GET_LENGTH(s)) {}

    static bool is_line_break(Py_UCS4 c) {
        // Nothing below the line feed, nor between the record separator and the end of ASCII, breaks a line.
        if (c < '\n' || (c > 0x1e && c < 0x80)) return false;
        return Py_UNICODE_ISLINEBREAK(c);
    }
    /// The next line as [start, end), its terminator included; false when the text is used up.
    bool next(Py_ssize_t &start, Py_ssize_t &end) {
        if (pos >= length) return false;
        start = pos;
        while (pos < length && !is_line_break(PyUnicode_READ(kind, data, pos))) ++pos;
        if (pos < length) {
            bool crlf = PyUnicode_READ(kind, data, pos) == '\r' && pos + 1 < length &&
                        PyUnicode_READ(kind, data, pos + 1) == '\n';
            pos += crlf ? 2 : 1;
        }
        end = pos;
        return true;
    }
    bool done() const { return pos >= length; }
};

nb::object common_prefix(nb::handle strings) {
    if (!is_true(strings)) return nb::str("");
    nb::object items = steal(PySequence_List(strings.ptr()));
    std::vector<LineReader> readers;
    for (nb::handle s : items) {
        if (!PyUnicode_Check(s.ptr())) raise_format(PyExc_TypeError, "expected str, not %U", type_name_of(s).ptr());
        readers.emplace_back(s.ptr());
    }
    // A true value that yields no strings (a fresh generator, say) has no lines to share.
    if (readers.empty()) return nb::str("");
    LineReader &first = readers[0];
    Py_ssize_t prefix_end = 0, start, end;
    // The walk ends at the first line that differs, or with the shortest text.
    while (first.next(start, end)) {
        bool identical = true;
        for (size_t i = 1; i < readers.size() && identical; ++i) {
            Py_ssize_t other_start, other_end;
            identical = readers[i].next(other_start, other_end) && other_end - other_start == end - start &&
                        same_code_points(readers[i].text, other_start, first.text, start, end - start);
        }
        if (!identical) break;
        bool last_for_all = true;
        for (const LineReader &reader : readers) last_for_all = last_for_all && reader.done();
        // Identical complete lines always belong to the prefix; a final incomplete line only after at
        // least one complete one, so two equal one-line texts share no prefix.
        bool complete = PyUnicode_READ(first.kind, first.data, end - 1) == '\n';
        if (!complete && !(last_for_all && prefix_end > 0)) break;
        prefix_end = end;
    }
    return steal(PyUnicode_Substring(first.text, 0, prefix_end));
}

// ---- overlap ----

/// An overlap setting as the interpreter reads a slice bound or a range limit: anything with __index__,
/// clamped to the machine range.
Py_ssize_t overlap_setting(nb::handle value) {
    nb::object index = steal(PyNumber_Index(value.ptr()));
    Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) raise_pending();
    return n;
}

/// The longest text, at least `min_overlap` long, that ends the last `max_window` characters of `first`
/// and begins the first `max_window` characters of `second`; empty when there is none. A window below
/// zero is read as no window at all.
nb::object find_overlap(nb::handle first, nb::handle second, nb::handle min_overlap_arg, nb::handle max_window_arg) {
    Py_ssize_t max_window = std::max<Py_ssize_t>(overlap_setting(max_window_arg), 0);
    Py_ssize_t min_overlap = std::max<Py_ssize_t>(overlap_setting(min_overlap_arg), 1);
    if (PyUnicode_Check(first.ptr()) && PyUnicode_Check(second.ptr())) {
        Py_ssize_t first_len = PyUnicode_GET_LENGTH(first.ptr()), second_len = PyUnicode_GET_LENGTH(second.ptr());
        Py_ssize_t longest = std::min({first_len, second_len, max_window});
        for (Py_ssize_t i = longest; i >= min_overlap; --i)
            if (same_code_points(first.ptr(), first_len - i, second.ptr(), 0, i))
                return steal(PyUnicode_Substring(second.ptr(), 0, i));
        return nb::str("");
    }
    // Other sequences are compared as the interpreter compares their slices.
    Py_ssize_t first_len = check(PyObject_Length(first.ptr())), second_len = check(PyObject_Length(second.ptr()));
    Py_ssize_t longest = std::min({first_len, second_len, max_window});
    for (Py_ssize_t i = longest; i >= min_overlap; --i) {
        nb::object tail = steal(PySequence_GetSlice(first.ptr(), first_len - i, first_len));
        nb::object head = steal(PySequence_GetSlice(second.ptr(), 0, i));
        if (check(PyObject_RichCompareBool(tail.ptr(), head.ptr(), Py_EQ))) return head;
    }
    return nb::str("");
}

// ---- overlap merging ----

nb::object merge_overlapping(const Globals &g, nb::handle values, nb::handle delimiter, nb::handle min_overlap,
                             nb::handle max_window) {
    nb::list texts = text_forms(values);
    nb::object prefix = g[g.get_common_prefix](texts);
    // From here Python code can reach the list (the prefix function was given it) while the texts' own
    // methods run: the texts are held while they are used, and read and replaced as `texts[i]` is, with its
    // IndexError once the list has shrunk.
    auto text_at = [&](Py_ssize_t i) { return steal(PySequence_GetItem(texts.ptr(), i)); };
    auto replace = [&](Py_ssize_t i, nb::object text) { check(PyList_SetItem(texts.ptr(), i, text.release().ptr())); };
    Py_ssize_t cut = check(PyObject_Length(prefix.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.ptr()); ++i)
        replace(i, steal(PySequence_GetSlice(text_at(i).ptr(), cut, PY_SSIZE_T_MAX)));
    // Only the seam goes: the earlier text loses its trailing copy of the overlap, and the later text keeps
    // its own. Each overlap is searched against the next text as it stood before this loop.
    nb::object find = g[g.find_overlap];
    Py_ssize_t count = PyList_GET_SIZE(texts.ptr());
    for (Py_ssize_t idx = 0; idx + 1 < count; ++idx) {
        nb::object text = text_at(idx);
        nb::object overlap = find(text, text_at(idx + 1), min_overlap, max_window);
        Py_ssize_t overlap_len = check(PyObject_Length(overlap.ptr()));
        if (overlap_len == 0) continue;
        Py_ssize_t text_len = check(PyObject_Length(text.ptr()));
        replace(idx, steal(PySequence_GetSlice(text.ptr(), 0, std::max<Py_ssize_t>(text_len - overlap_len, 0))));
    }
    nb::list pieces;
    auto keep = [&](nb::handle entry) {
        nb::object stripped = steal(PyObject_CallMethodNoArgs(entry.ptr(), g.strip.ptr()));
        if (is_true(stripped)) pieces.append(stripped);
    };
    keep(prefix);
    // The entries as they are now, as `[prefix, *texts]` takes them.
    for (nb::handle text : steal(PyList_AsTuple(texts.ptr()))) keep(text);
    return steal(PyObject_CallMethodOneArg(delimiter.ptr(), g.join.ptr(), pieces.ptr()));
}

/// Binds `spec.name` to a function that passes its arguments on, in order, to the module's `target`,
/// wrapped by `deprecated(...)` of the imports module as the decorator line would wrap it.
void def_deprecated_forwarder(nb::module_ &m, const GlobalsRef &g, const nb::object &target, const char *details,
                              FunctionSpec spec) {
    nb::object name = nb::str(spec.name.c_str());
    nb::object forwarder = function(std::move(spec), captures(g, target),
                                    [](Args &a, const GlobalsRef &g, const nb::object &target) -> nb::object {
        nb::object args = steal(PyTuple_New((Py_ssize_t) a.size()));
        for (size_t i = 0; i < a.size(); ++i)
            PyTuple_SET_ITEM(args.ptr(), (Py_ssize_t) i, nb::borrow(a[i]).release().ptr());
        return call_with((*g)[target], args, nb::handle());
    });
    nb::object decorator = (*g)[interned("deprecated")](
        nb::arg("deprecated_in") = "0.5.0", nb::arg("removed_in") = "0.6.0", nb::arg("details") = details);
    nb::setattr(m, name, decorator(forwarder));
}

const char *const concatenate_doc = "Builds a merger that joins the text forms of its values with `delimiter`.";
const char *const pick_first_doc = "Returns the first value, or None when `values` is empty.";
const char *const pick_last_doc = "Returns the last value, or None when `values` is empty.";
const char *const merge_doc =
    "Builds a merger of overlapping text pieces.\n"
    "\n"
    "The merger writes the lines that begin every piece once, removes from each piece the text that\n"
    "the next piece repeats at its start, strips every part and joins the non-empty ones with\n"
    "`delimiter`.";

}  // namespace

void exec_utils_mergers(nb::module_ &m) {
    m.doc() = module_doc;
    m.attr("deprecated") = import_from("vexa_core.utils.imports", "deprecated");
    nb::module_ typing = from_import(m, "typing", {"Any", "Callable"});
    GlobalsRef g = make_state<Globals>(m);
    nb::object any = typing.attr("Any"), callable = typing.attr("Callable");
    nb::object str_t = type_object(&PyUnicode_Type), int_t = type_object(&PyLong_Type);
    nb::object list_t = type_object(&PyList_Type);
    nb::object any_list = list_t[any], str_list = list_t[str_t];
    nb::list any_params, str_params;
    any_params.append(any_list);
    str_params.append(str_list);
    nb::object any_merger = callable[nb::make_tuple(any_params, str_t)];
    nb::object text_merger = callable[nb::make_tuple(str_params, str_t)];

    def(m,
        {.name = "_pick_first",
         .doc = pick_first_doc,
         .params = {arg("values").ann(any_list)},
         .returns = any},
        [](Args &a) -> nb::object { return pick(a[0], 0); });
    def(m,
        {.name = "_pick_last",
         .doc = pick_last_doc,
         .params = {arg("values").ann(any_list)},
         .returns = any},
        [](Args &a) -> nb::object { return pick(a[0], -1); });

    def(m,
        {.name = "_concatenate",
         .doc = concatenate_doc,
         .params = {arg("delimiter").ann(str_t) = nb::str("-")},
         .returns = any_merger},
        captures(g, any_list, str_t), [](Args &a, const GlobalsRef & g, nb::handle any_list, nb::handle str_t) -> nb::object {
            nb::object delimiter = nb::borrow(a[0]);
            return function({.name = "_concat_with_delimiter",
                             .qualname = "_concatenate.<locals>._concat_with_delimiter",
                             .module = g->module_name,
                             .params = {arg("values").ann(any_list)},
                             .returns = nb::borrow(str_t)},
                            captures(g, delimiter), [](Args &v, const GlobalsRef & g, nb::handle delimiter) -> nb::object {
                                return steal(PyObject_CallMethodOneArg(delimiter.ptr(), g->join.ptr(),
                                                                       text_forms(v[0]).ptr()));
                            });
        });

    def(m,
        {.name = "_get_common_prefix",
         .doc = "Returns the lines that begin every string, each with its line ending.\n"
                "\n"
                "Identical lines ending in a line feed belong to the prefix; an identical line without one only\n"
                "when it is the last line of every string and follows at least one complete line.",
         .params = {arg("strings").ann(str_list)},
         .returns = str_t},
        [](Args &a) -> nb::object { return common_prefix(a[0]); });

    def(m,
        {.name = "_find_overlap",
         .doc = "Returns the longest text of at least `min_overlap` characters that ends `first_string` and\n"
                "begins `second_string`, looking only at `max_window` characters of each; empty when none.",
         .params = {arg("first_string").ann(str_t), arg("second_string").ann(str_t),
                    arg("min_overlap").ann(int_t) = nb::int_(1), arg("max_window").ann(int_t) = nb::int_(200)},
         .returns = str_t},
        [](Args &a) -> nb::object { return find_overlap(a[0], a[1], a[2], a[3]); });

    def(m,
        {.name = "_build_merge_overlapping_strings",
         .doc = merge_doc,
         .params = {arg("delimiter").ann(str_t) = nb::str("\n"), arg("min_overlap").ann(int_t) = nb::int_(1),
                    arg("max_window").ann(int_t) = nb::int_(200)},
         .returns = text_merger},
        captures(g, str_list, str_t), [](Args &a, const GlobalsRef & g, nb::handle str_list, nb::handle str_t) -> nb::object {
            nb::object delimiter = nb::borrow(a[0]), min_overlap = nb::borrow(a[1]), max_window = nb::borrow(a[2]);
            return function({.name = "_merge_overlapping_strings",
                             .qualname = "_build_merge_overlapping_strings.<locals>._merge_overlapping_strings",
                             .module = g->module_name,
                             .params = {arg("values").ann(str_list)},
                             .returns = nb::borrow(str_t)},
                            captures(g, delimiter, min_overlap, max_window), [](Args &v, const GlobalsRef & g, nb::handle delimiter, nb::handle min_overlap, nb::handle max_window) -> nb::object {
                                return merge_overlapping(*g, v[0], delimiter, min_overlap, max_window);
                            });
        });

    def_deprecated_forwarder(m, g, g->concatenate, "Use vexa_retrieval.chunk_processor.mergers.concatenate instead.",
                             {.name = "concatenate",
                              .doc = concatenate_doc,
                              .params = {arg("delimiter").ann(str_t) = nb::str("-")},
                              .returns = any_merger});
    def_deprecated_forwarder(m, g, g->pick_first, "Use vexa_retrieval.chunk_processor.mergers.pick_first instead.",
                             {.name = "pick_first",
                              .doc = pick_first_doc,
                              .params = {arg("values").ann(any_list)},
                              .returns = any});
    def_deprecated_forwarder(m, g, g->pick_last, "Use vexa_retrieval.chunk_processor.mergers.pick_last instead.",
                             {.name = "pick_last",
                              .doc = pick_last_doc,
                              .params = {arg("values").ann(any_list)},
                              .returns = any});
    def_deprecated_forwarder(m, g, g->build_merge,
                             "Use vexa_retrieval.chunk_processor.mergers.merge_overlapping_strings instead.",
                             {.name = "merge_overlapping_strings",
                              .doc = merge_doc,
                              .params = {arg("delimiter").ann(str_t) = nb::str("\n"),
                                         arg("min_overlap").ann(int_t) = nb::int_(1),
                                         arg("max_window").ann(int_t) = nb::int_(200)},
                              .returns = text_merger});
}
