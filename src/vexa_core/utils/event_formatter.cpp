// vexa_core.utils.event_formatter: one retrieved chunk as an indented block of log lines
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// Appends the concatenation of `parts` (objects written as an f-string writes them, C texts as they
/// are). Metadata values are user data, so they go through the bounded walk.
struct Message {
    // Pieces accumulate in a list and are joined once in join, which avoids rebuilding the string
    // on every append.
    nb::list parts;
    Message &operator<<(const char *text) {
        parts.append(nb::str(text));
        return *this;
    }
    Message &operator<<(nb::handle value) {
        parts.append(bounded_format(value));
        return *this;
    }
    // The pieces are joined with an empty separator, so only the texts appended through operator<<
    // separate them.
    nb::object join() const { return steal(PyUnicode_Join(nb::str("").ptr(), parts.ptr())); }
};

// The arguments arrive in the order chunk, rank, include_score, include_metadata, matching
// params().
nb::object format_chunk(nb::handle globals, Args &a) {
    nb::handle chunk = a[0], rank = a[1], include_score = a[2], include_metadata = a[3];
    nb::object preview;
    if (is_true(chunk.attr("is_text")())) {
        nb::object limit = module_global(globals, "MAX_PREVIEW_LENGTH");
        // This is content[:limit]. With a limit of 100, a 250-character text keeps its first 100
        // characters and gains "...". Text of exactly 100 characters gets no "...", because its
        // length must exceed the limit.
        nb::object head_slice = steal(PySlice_New(nullptr, limit.ptr(), nullptr));
        preview = steal(PyObject_GetItem(chunk.attr("content").ptr(), head_slice.ptr()));
        nb::object length = steal(PyLong_FromSsize_t(check(PyObject_Length(chunk.attr("content").ptr()))));
        if (check(PyObject_RichCompareBool(length.ptr(), limit.ptr(), Py_GT)))
            preview = steal(PyNumber_Add(preview.ptr(), nb::str("...").ptr()));
    } else {
        preview = nb::str("(Binary content)");
    }
    Message message;
    // Rank 0 is falsy, so it is left out just as None is.
    if (is_true(rank)) message << "Rank: " << rank << "\n    ";
    message << "ID: " << chunk.attr("id") << "\n    Content: " << preview;
    // The chunk's member is read before its flag, so a record without it fails either way.
    nb::object score = chunk.attr("score");
    // Only None is tested, so a score of 0.0 is still shown when include_score is true.
    if (!score.is_none() && is_true(include_score)) message << "\n    Score: " << score;
    nb::object metadata = chunk.attr("metadata");
    // Empty metadata leaves out the "Metadata:" header entirely, along with its entries.
    if (is_true(metadata) && is_true(include_metadata)) {
        message << "\n    Metadata:";
        // Each entry becomes its own line, for example "\n      - source: a.txt".
        for (nb::handle item : chunk.attr("metadata").attr("items")()) {
            auto [key, value] = unpack_two(item);
            message << "\n      - " << key << ": " << value;
        }
    }
    // The block starts on a new line with a "  - " bullet. With rank 1, id "c1" and content "hi",
    // and no score or metadata, the result is "\n  - Rank: 1\n    ID: c1\n    Content: hi".
    return steal(PyUnicode_Concat(nb::str("\n  - ").ptr(), message.join().ptr()));
}

}  // namespace

void exec_utils_event_formatter(nb::module_ &m) {
    m.doc() = "Formats retrieved chunks as indented blocks for log messages.";
    m.attr("deprecated") = import_from("vexa_core.utils.imports", "deprecated");
    m.attr("MAX_PREVIEW_LENGTH") = import_from("vexa_core.utils.repr", "MAX_PREVIEW_LENGTH");
    nb::object globals = m.attr("__dict__");

    // Chunk is named in annotations only, as unevaluated text: any object with its members is accepted.
    auto params = [] {
        // The list is built anew on each call, so each of the two functions receives its own
        // parameter objects and defaults.
        return std::vector<Param>{arg("chunk").ann(nb::str("Chunk")), arg("rank").ann(nb::str("int | None")) = nb::none(),
                                  arg("include_score").ann(nb::str("bool")) = nb::bool_(true),
                                  arg("include_metadata").ann(nb::str("bool")) = nb::bool_(true)};
    };
    def(m,
        {.name = "format_chunk_for_logging",
         .doc = "Returns a chunk as an indented block of lines for a log message.\n"
                "\n"
                "The block shows the rank (when truthy), the id, the first MAX_PREVIEW_LENGTH characters of\n"
                "text content (\"(Binary content)\" otherwise), the score and the metadata entries.",
         .params = params(),
         .returns = nb::str("str")},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object { return format_chunk(globals, a); });

    // This plain function is never bound to the module. Only the wrapped version at the end is
    // stored under the name.
    nb::object format_chunk_message = function(
        {.name = "format_chunk_message",
         .doc = "Returns a chunk as an indented block of lines for a log message.",
         .params = params(),
         .returns = nb::str("str")},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            // The call looks up format_chunk_for_logging by name at call time, so rebinding it in
            // the module changes what this alias returns.
            return module_global(globals, "format_chunk_for_logging")(a[0], a[1], a[2], a[3]);
        });
    m.attr("format_chunk_message") =
        module_global(globals, "deprecated")(nb::arg("deprecated_in") = "0.4.0", nb::arg("removed_in") = "0.5.0",
                                             nb::arg("details") = "Use format_chunk_for_logging instead.")(
            format_chunk_message);
}
