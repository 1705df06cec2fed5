// runtime/log.cpp: log records that name the C++ statement that logs them
#include "runtime/log.h"

#include <string_view>

namespace vx {

namespace {

/// The enclosing function's plain name from the compiler's signature text: the last name before the
/// parameter list, without return type, namespaces or class (retry_wait for a member or a function of an
/// anonymous namespace). A lambda reports the function that encloses it.
nb::object function_name(std::string_view signature) {
    int depth = 0;
    size_t end = signature.size();
    for (size_t i = 0; i < signature.size(); ++i) {
        char c = signature[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (c == '(' && depth == 0) {
            end = i;
            break;
        }
    }
    std::string_view head = signature.substr(0, end);
    size_t start = head.find_last_of(": ");
    if (start != std::string_view::npos) head = head.substr(start + 1);
    if (head.empty()) head = "(unknown function)";
    return steal(PyUnicode_FromStringAndSize(head.data(), (Py_ssize_t) head.size()));
}

/// exc_info as Logger._log normalises it: an exception becomes its (type, value, traceback) triple, a
/// false value or a tuple stays as it is, and any other value means the exception being handled.
nb::object normalized_exc_info(nb::handle exc_info) {
    if (!exc_info.is_valid()) return nb::none();
    if (!is_true(exc_info)) return nb::borrow(exc_info);
    if (PyExceptionInstance_Check(exc_info.ptr())) {
        nb::object tb = steal(PyException_GetTraceback(exc_info.ptr()) ?: Py_NewRef(Py_None));
        return nb::make_tuple(type_of(exc_info), exc_info, tb);
    }
    if (PyTuple_Check(exc_info.ptr())) return nb::borrow(exc_info);
    nb::object handled = nb::steal(PyErr_GetHandledException());
    if (!handled.is_valid() || handled.is_none()) return nb::make_tuple(nb::none(), nb::none(), nb::none());
    return normalized_exc_info(handled);
}

}  // namespace

LogMessage::LogMessage(const char *text) : object(steal(PyUnicode_FromString(text))) {}
LogMessage::LogMessage(const char *format, nb::tuple args) : LogMessage(format) { this->args = std::move(args); }

void log(nb::handle logger, int level, LogMessage message, nb::handle exc_info, std::source_location where) {
    log(logger, steal(PyLong_FromLong(level)), std::move(message), exc_info, where);
}

void log(nb::handle logger, nb::handle level, LogMessage message, nb::handle exc_info, std::source_location where) {
    // Any integer the host takes for a level, at its full width: `__index__`, as logging's own checks read it.
    nb::object py_level = steal(PyNumber_Index(level.ptr()));
    if (!nb::hasattr(logger, "makeRecord")) {
        // Something logger-like put in the logger's place (an adapter): it logs as it logs.
        nb::dict kwargs;
        kwargs["exc_info"] = exc_info.is_valid() ? nb::borrow(exc_info) : nb::none();
        call_with(logger.attr("log"), nb::make_tuple(py_level, message.object) + message.args, kwargs);
        return;
    }
    if (!is_true(logger.attr("isEnabledFor")(py_level))) return;
    nb::object record = logger.attr("makeRecord")(
        logger.attr("name"), py_level, nb::str(where.file_name()), steal(PyLong_FromUnsignedLong(where.line())),
        message.object, message.args, normalized_exc_info(exc_info), function_name(where.function_name()));
    logger.attr("handle")(record);
}

}  // namespace vx
