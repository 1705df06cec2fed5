// vexa_core.utils.binary_handler_factory: strategies that render binary values as text, or drop them
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_binary_handler_factory(nb::module_ &m) {
    m.doc() = "Renders binary values as text, or drops them, by a named strategy.";
    m.attr("base64") = import("base64");
    m.attr("StrEnum") = import_from("enum", "StrEnum");
    nb::module_ typing = from_import(m, "typing", {"Callable"});
    nb::object globals = m.attr("__dict__");

    // BinaryHandlingStrategy is a StrEnum, so each member compares equal to its value. The text
    // "hex" and the member BinaryHandlingStrategy.HEX therefore stand for the same strategy.
    m.attr("BinaryHandlingStrategy") =
        str_enum("BinaryHandlingStrategy",
                 {{"SKIP", "skip"}, {"BASE64", "base64"}, {"HEX", "hex"}, {"SHOW_SIZE", "show_size"}},
                 "How binary values are rendered as text.");

    // These are the built-in str and bytes types, used only in the annotations below. The handler
    // type reads as Callable[[bytes], str | None].
    nb::object str_t = type_object(&PyUnicode_Type), bytes_t = type_object(&PyBytes_Type);
    nb::list handler_params;
    handler_params.append(bytes_t);
    def(m,
        {.name = "binary_handler_factory",
         .doc = "Returns the handler of a strategy, given as a BinaryHandlingStrategy or its value.\n"
                "\n"
                "Raises ValueError for any other value.",
         .params = {arg("handling_type").ann(m.attr("BinaryHandlingStrategy") | str_t)},
         .returns = typing.attr("Callable")[nb::make_tuple(handler_params, str_t | nb::none())]},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            // The enum is looked up in the module globals at call time rather than captured when
            // the module loads.
            nb::object strategy = module_global(globals, "BinaryHandlingStrategy");
            // Calling the enum with a member returns that member, and calling it with a value such
            // as "show_size" returns SHOW_SIZE. Any other value raises ValueError at this point,
            // so the lookup at the end always finds its key.
            nb::object member = strategy(a[0]);
            // The handlers are read from the module at each call, so a rebound handler is the one returned.
            nb::dict handlers;
            const char *names[][2] = {{"SKIP", "skip_handler"},
                                      {"BASE64", "base64_handler"},
                                      {"HEX", "hex_handler"},
                                      {"SHOW_SIZE", "show_size_handler"}};
            // The dict is keyed by the enum members themselves, which is the kind of key that
            // `member` holds.
            for (auto &[member_name, handler] : names)
                handlers[strategy.attr(member_name)] = module_global(globals, handler);
            return handlers[member];
        });

    def(m,
        {.name = "skip_handler", .doc = "Drops the value: returns None.", .params = {arg("v").ann(bytes_t)},
         .returns = nb::none()},
        [](Args &) -> nb::object { return nb::none(); });
    def(m,
        {.name = "base64_handler",
         .doc = "Returns the standard Base64 text of the bytes, padded with \"=\".",
         .params = {arg("v").ann(bytes_t)},
         .returns = str_t},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            // b64encode returns bytes and decode turns them into text. For example, b"ab" gives
            // "YWI=".
            return module_global(globals, "base64").attr("b64encode")(a[0]).attr("decode")();
        });
    def(m,
        {.name = "hex_handler",
         .doc = "Returns two lower-case hexadecimal digits per byte.",
         .params = {arg("v").ann(bytes_t)},
         .returns = str_t},
        [](Args &a) -> nb::object { return a[0].attr("hex")(); });
    def(m,
        {.name = "show_size_handler",
         .doc = "Returns a notice of the value's size in bytes, with thousands separated by commas.",
         .params = {arg("v").ann(bytes_t)},
         .returns = str_t},
        [](Args &a) -> nb::object {
            // The byte count is wrapped as a Python int so that it can be formatted through the
            // format protocol.
            nb::object size = steal(PyLong_FromSsize_t(check(PyObject_Length(a[0].ptr()))));
            // The "," format spec groups the digits in threes: 1234567 becomes "1,234,567".
            nb::object text = steal(PyObject_Format(size.ptr(), nb::str(",").ptr()));
            // %U inserts the formatted str object. A 1234567-byte value gives "<Binary Data>
            // (Size: 1,234,567 bytes)".
            return steal(PyUnicode_FromFormat("<Binary Data> (Size: %U bytes)", text.ptr()));
        });
}
