// runtime/log.h: log records that name the C++ statement that logs them
#pragma once
#include <source_location>
#include <utility>

#include "runtime/errors.h"

namespace vx {

/// The message of a log record: a C string or any Python object (usually a str), logged as it is with
/// no arguments, as `logger.warning(message)` logs it.
/// With `args`, the message is a %-format filled in lazily by the record, as in
/// `logger.warning("... %s", name)`, so handlers and filters see the format and its arguments apart.
struct LogMessage {
    LogMessage(const char *text);
    LogMessage(nb::handle object) : object(nb::borrow(object)) {}
    LogMessage(const char *format, nb::tuple args);
    nb::object object;
    nb::tuple args;
};

/// Logs `message` on the Python logger `logger` at `level` (the host's numbers, 10 DEBUG to 50
/// CRITICAL), as `logger.log(level, message)` would, but with the location of the C++ statement that
/// calls it rather than whichever Python frame happens to run (the caller's line for a direct call,
/// asyncio's own code inside a task): `pathname` is the source file relative to the source tree
/// ("vexa_core/retry.cpp", so `filename` "retry.cpp" and `module` "retry"), `lineno` its line and
/// `funcName` the enclosing C++ function's name. The record is built by the logger's own `makeRecord`
/// and passed to its `handle` after its `isEnabledFor` check, so levels, filters, handlers and
/// formatters treat it as any other record. An object without `makeRecord` in the logger's place (an
/// adapter) gets `logger.log(level, message, exc_info=exc_info)`. Leave `where` to its default.
///
/// `exc_info` as the logging call's keyword: an exception object, a (type, value, traceback) tuple, or
/// True for the exception being handled; null or a false value for none.
void log(nb::handle logger, int level, LogMessage message, nb::handle exc_info = nb::handle(),
         std::source_location where = std::source_location::current());
/// The same, at a level given as a Python integer (a level that a user set, of any width).
void log(nb::handle logger, nb::handle level, LogMessage message, nb::handle exc_info = nb::handle(),
         std::source_location where = std::source_location::current());

inline void log_debug(nb::handle logger, LogMessage message,
                      std::source_location where = std::source_location::current()) {
    log(logger, 10, std::move(message), nb::handle(), where);
}
inline void log_info(nb::handle logger, LogMessage message,
                     std::source_location where = std::source_location::current()) {
    log(logger, 20, std::move(message), nb::handle(), where);
}
inline void log_warning(nb::handle logger, LogMessage message, nb::handle exc_info = nb::handle(),
                        std::source_location where = std::source_location::current()) {
    log(logger, 30, std::move(message), exc_info, where);
}
inline void log_error(nb::handle logger, LogMessage message, nb::handle exc_info = nb::handle(),
                      std::source_location where = std::source_location::current()) {
    log(logger, 40, std::move(message), exc_info, where);
}
/// `logger.exception(message)` with `exc` (an exception object) as the logged exception.
inline void log_exception(nb::handle logger, LogMessage message, nb::handle exc,
                          std::source_location where = std::source_location::current()) {
    log(logger, 40, std::move(message), exc, where);
}

}  // namespace vx
