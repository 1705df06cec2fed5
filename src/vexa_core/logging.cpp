// vexa_core.logging: the process-wide logger manager and its text, simple and json output modes
#include "vexa_core/logging.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// TEXT_COLOR_MAP.get(levelno, "white"): an exact lookup, so custom levels stay white.
nb::object level_colour(nb::handle globals, nb::handle record) {
    return module_global(globals, "TEXT_COLOR_MAP").attr("get")(record.attr("levelno"), "white");
}

/// Whether a console writes this encoding as UTF-8 (rich gives the stream's encoding in lower case), where
/// every character but a lone surrogate can be written.
bool is_utf8_encoding(nb::handle encoding) {
    if (!PyUnicode_Check(encoding.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(encoding.ptr(), "utf-8") == 0 ||
           PyUnicode_CompareWithASCIIString(encoding.ptr(), "utf8") == 0;
}

/// Whether a str holds a lone surrogate, which no stream can encode strictly, UTF-8 ones included.
bool holds_surrogate(nb::handle text) {
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

/// Whether a str that the escaping left as it is can be written to a stream of `encoding` as it is.
bool encodable_as_is(nb::handle text, bool utf8) {
    return PyUnicode_IS_ASCII(text.ptr()) || (utf8 && !holds_surrogate(text));
}

/// `text` with each character for which `escaped(c)` holds written by `write(out, c)`; the same object
/// when there is none. The one scan behind every escaping of text that reaches a terminal.
template <class Escaped, class Write>
nb::object with_escapes(nb::handle text, Escaped escaped, Write write) {
    PyObject *s = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t first = 0;
    while (first < length && !escaped(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return nb::borrow(text);
    std::u32string out;
    out.reserve((size_t) length + 8);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (escaped(c))
            write(out, c);
        else
            out.push_back(c);
    }
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t) out.size()));
}

constexpr char hex_digits[] = "0123456789abcdef";

/// Appends the low `digits` hex digits of `c`.
void append_hex(std::u32string &out, Py_UCS4 c, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back((char32_t) hex_digits[(c >> shift) & 0xF]);
}

/// Hands the record to handleError with `exc` as the exception being handled, as a stdlib handler's
/// `except Exception: self.handleError(record)` does.
void report_emit_error(nb::handle exc, nb::handle handler, nb::handle record) {
    HandledException scope(exc);
    handler.attr("handleError")(record);
}

/// The same for an error thrown here; anything that is no Exception passes on.
void handle_emit_error(nb::python_error &error, nb::handle handler, nb::handle record) {
    if (!error.matches(PyExc_Exception)) throw;
    report_emit_error(nb::borrow(error.value()), handler, record);
}

/// Empties the console's buffer of this thread: what rich kept of a write that failed. rich sends the text
/// of a failed write again ahead of every later print, so one failed write would take every later record
/// of the thread with it, each slower than the one before.
void drop_buffer(nb::handle buffer) {
    check(PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(buffer.ptr()), nullptr));
}

/// Makes the text segments that `print` added to the console's buffer, from `start` on, writable: controls
/// escaped as in logged text, what the encoding cannot hold replaced as the codec's "replace" handler
/// replaces it. Logged text is escaped before rich lays it out; this is for what rich lays out or adds
/// itself (the "…" where it cuts a column, which an ASCII stream cannot hold, a value's own repr, a line of
/// source). The lines are already split and cropped to the console's width: an escaped control widens its
/// line, which the terminal then wraps, and no text is lost. Control segments (a live display's cursor
/// moves) pass as they are, and so does an item that is no three-item segment, which rich's write refuses.
void make_buffer_writable(nb::handle console, nb::handle buffer, Py_ssize_t start) {
    nb::object encoding;
    bool utf8 = true;
    nb::object segment_class;
    // The list is rich's; a segment's truth test can run Python code, so its size is read at each step.
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(buffer.ptr()); ++i) {
        nb::object segment = sequence_item(buffer, i);
        if (!PyTuple_Check(segment.ptr()) || PyTuple_GET_SIZE(segment.ptr()) != 3) continue;
        nb::object text = sequence_item(segment, 0);
        if (!PyUnicode_Check(text.ptr())) continue;
        nb::object control = sequence_item(segment, 2);
        if (is_true(control)) continue;
        nb::object writable = vx::terminal::escaped_controls(text, true);
        if (!PyUnicode_IS_ASCII(writable.ptr())) {
            if (!encoding.is_valid()) {
                encoding = console.attr("encoding");
                utf8 = is_utf8_encoding(encoding);
            }
            if (!encodable_as_is(writable, utf8))
                writable = writable.attr("encode")(encoding, "replace").attr("decode")(encoding);
        }
        if (writable.is(text) || writable.equal(text)) continue;
        if (!segment_class.is_valid()) segment_class = import_from("rich.segment", "Segment");
        nb::object replaced = segment_class(writable, sequence_item(segment, 1), control);
        if (i < PyList_GET_SIZE(buffer.ptr())) check(PySequence_SetItem(buffer.ptr(), i, replaced.ptr()));
    }
}

/// Sets the console's buffer level back to what it was when it is dropped, whatever ends the print.
class BufferLevel {
public:
    BufferLevel(nb::handle console, nb::handle outer) : console_(nb::borrow(console)), outer_(nb::borrow(outer)) {}
    ~BufferLevel() {
        if (PyObject_SetAttrString(console_.ptr(), "_buffer_index", outer_.ptr()) < 0)
            PyErr_WriteUnraisable(console_.ptr());
    }
    BufferLevel(const BufferLevel &) = delete;
    BufferLevel &operator=(const BufferLevel &) = delete;

private:
    nb::object console_, outer_;
};

/// Whether a failed write says that its stream is gone rather than that this one write failed: the reader
/// of a pipe has left (BrokenPipeError, EPIPE), or the file was closed (io's ValueError "I/O operation on
/// closed file"). Every later write to such a stream fails the same way until it is mended; a full disk,
/// an encoding error or an odd segment is about the one write.
bool breaks_stream(nb::handle error) {
    if (exception_matches(error, PyExc_BrokenPipeError)) return true;
    if (!exception_matches(error, PyExc_ValueError)) return false;
    nb::object args = steal(PyException_GetArgs(error.ptr()));
    if (PyTuple_GET_SIZE(args.ptr()) == 0) return false;
    nb::object text = sequence_item(args, 0);
    nb::str closed("I/O operation on closed file");
    return PyUnicode_Check(text.ptr()) &&
           check(PyUnicode_Tailmatch(text.ptr(), closed.ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1;
}

/// The text that names a reporter in the keys of `_broken_streams`.
const char *reporter_name(vx::terminal::Reporter reporter) {
    return reporter == vx::terminal::Reporter::log_handlers ? "log handlers" : "event handlers";
}

/// The key of `stream` for `reporter` in `_broken_streams`: the stream's identity, so that no __eq__ or
/// __hash__ of a stream runs, and a stream that cannot be hashed is known too.
nb::object broken_stream_key(const char *reporter, nb::handle stream) {
    return nb::make_tuple(reporter, steal(PyLong_FromVoidPtr(stream.ptr())));
}

/// Whether `reporter` is the first to meet the break of `stream` since it was last written; it is
/// remembered to have met it. The entry holds a weak reference whose callback drops it when the stream
/// goes, so no later stream at the same address is taken for broken; a stream that takes no weak
/// reference is held itself until a write to it succeeds.
bool first_to_meet_break(nb::handle broken_streams, nb::handle stream, vx::terminal::Reporter reporter) {
    nb::object key = broken_stream_key(reporter_name(reporter), stream);
    // Every write after a break fails: those after the first cost a look-up alone.
    if (dict_get(broken_streams, key).is_valid()) return false;
    // The entry is made before it is stored: setdefault runs no Python code, so of two threads that
    // meet the break at once, one is first.
    nb::object forget = import_from("functools", "partial")(broken_streams.attr("pop"), key);
    nb::object holder = nb::steal(PyWeakref_NewRef(stream.ptr(), forget.ptr()));
    if (!holder.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();
        holder = nb::borrow(stream);
    }
    return dict_setdefault(broken_streams, key, holder).is(holder);
}

constexpr vx::terminal::Reporter reporters[] = {vx::terminal::Reporter::log_handlers,
                                                vx::terminal::Reporter::event_handlers};

/// A reporter's entry for a stream in `_broken_streams`, with its key: null where it has met no break.
struct BreakMet {
    nb::object key, entry;
};

/// What each reporter has met of the break of `stream` as it stands, in the order of `reporters`.
std::array<BreakMet, 2> breaks_met(nb::handle broken_streams, nb::handle stream) {
    std::array<BreakMet, 2> met;
    for (size_t i = 0; i < met.size(); ++i) {
        met[i].key = broken_stream_key(reporter_name(reporters[i]), stream);
        met[i].entry = dict_get(broken_streams, met[i].key);
    }
    return met;
}

/// Forgets the breaks that the reporters had met before a write that carried text and succeeded (`met`,
/// as breaks_met read it then): the next break is news. An entry stored while that write ran stays:
/// another thread's write failed after this one's text went through, and its report was the one of that
/// break. The look-up and the removal run no Python code (the key is a tuple of a str and an int), so no
/// other thread comes between them.
void forget_break(nb::handle broken_streams, const std::array<BreakMet, 2> &met) {
    for (const BreakMet &each : met)
        if (each.entry.is_valid() && dict_get(broken_streams, each.key).is(each.entry))
            dict_discard(broken_streams, each.key);
}

/// Whether writing the console's buffer puts anything on its stream: a segment with text, or a control
/// segment on a terminal (rich drops controls on any other stream). A write of nothing succeeds on a pipe
/// whose reader has gone (nothing reaches the pipe), so it says nothing of whether the stream works.
bool buffer_carries_text(nb::handle console, nb::handle buffer) {
    std::optional<bool> terminal;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(buffer.ptr()); ++i) {
        nb::object segment = sequence_item(buffer, i);
        if (!PyTuple_Check(segment.ptr()) || PyTuple_GET_SIZE(segment.ptr()) != 3) continue;
        nb::object text = sequence_item(segment, 0);
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        if (!is_true(sequence_item(segment, 2))) return true;
        if (!terminal) terminal = is_true(console.attr("is_terminal"));
        if (*terminal) return true;
    }
    return false;
}

}  // namespace

namespace vx::terminal {

nb::object escaped_controls(nb::handle text, bool keep_line_feeds) {
    return with_escapes(
        text,
        [keep_line_feeds](Py_UCS4 c) {
            return (c < 0x20 && c != '\t' && !(keep_line_feeds && c == '\n')) || (c >= 0x80 && c <= 0x9F);
        },
        [](std::u32string &out, Py_UCS4 c) {
            if (c == '\n') {
                out += U"\\n";
            } else if (c == '\r') {
                out += U"\\r";
            } else {
                out += U"\\x";
                append_hex(out, c, 2);
            }
        });
}

nb::object printable_text(nb::handle text, bool keep_line_feeds, nb::handle encoding) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    nb::object result = escaped_controls(text, keep_line_feeds);
    if (encodable_as_is(result, is_utf8_encoding(encoding))) return result;
    return result.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding);
}

nb::object json_text(nb::handle json, nb::handle encoding) {
    const bool ascii_only = !is_utf8_encoding(encoding);
    return with_escapes(
        json,
        [ascii_only](Py_UCS4 c) {
            return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                   (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || (ascii_only && c >= 0x80);
        },
        [](std::u32string &out, Py_UCS4 c) {
            // JSON spells a character beyond the first plane as its UTF-16 surrogate pair.
            if (c > 0xFFFF) {
                out += U"\\u";
                append_hex(out, 0xD800 + ((c - 0x10000) >> 10), 4);
                c = 0xDC00 + ((c - 0x10000) & 0x3FF);
            }
            out += U"\\u";
            append_hex(out, c, 4);
        });
}

nb::object print_through(nb::handle logging_globals, nb::handle console, Reporter reporter,
                         const std::function<void()> &print) {
    nb::object outer = optional_attr(console, "_buffer_index");
    nb::object buffer = optional_attr(console, "_buffer");
    nb::object write = optional_attr(console, "_write_buffer");
    if (!outer.is_valid() || !PyLong_CheckExact(outer.ptr()) || !buffer.is_valid() || !PyList_Check(buffer.ptr()) ||
        !write.is_valid()) {
        // No console of rich's as this code knows it: it writes as it prints.
        print();
        return {};
    }
    const bool outermost = check(PyObject_Not(outer.ptr())) == 1;
    const Py_ssize_t start = PyList_GET_SIZE(buffer.ptr());
    std::optional<nb::python_error> failure;
    {
        // One more level of the console's own buffering, as `with console:` makes: rich's print then
        // leaves its text in the buffer, and the write below is this code's, with this code's answer to
        // its failure.
        console.attr("_buffer_index") = steal(PyNumber_Add(outer.ptr(), nb::int_(1).ptr()));
        BufferLevel level(console, outer);
        try {
            print();
        } catch (nb::python_error &e) {
            failure.emplace(std::move(e));
        }
    }
    // A quiet console's print has emptied the buffer (rich's own check), which may now be the shorter.
    make_buffer_writable(console, buffer, std::min(start, PyList_GET_SIZE(buffer.ptr())));
    nb::object write_error;
    bool written = false;
    // Anything but a dict there (a test's stand-in) remembers nothing: every failed write is reported.
    nb::object broken_streams;
    if (outermost) {
        broken_streams = module_global(logging_globals, "_broken_streams");
        if (!PyDict_Check(broken_streams.ptr())) broken_streams = nb::object();
    }
    // The stream that the console writes to, read once: rich reads sys.stdout at each write, which the
    // application may have replaced.
    nb::object stream;
    std::array<BreakMet, 2> met;
    bool mends = false;
    if (outermost) {
        try {
            if (is_true(console.attr("quiet"))) {
                drop_buffer(buffer);
            } else {
                if (broken_streams.is_valid() && PyDict_GET_SIZE(broken_streams.ptr()) > 0) {
                    stream = console.attr("file");
                    met = breaks_met(broken_streams, stream);
                    mends = (met[0].entry.is_valid() || met[1].entry.is_valid()) &&
                            buffer_carries_text(console, buffer);
                }
                write();
                written = true;
            }
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            drop_buffer(buffer);
            write_error = nb::borrow(e.value());
        }
    }
    if (broken_streams.is_valid()) {
        if (written && mends) {
            forget_break(broken_streams, met);
        } else if (write_error.is_valid() && breaks_stream(write_error)) {
            if (!stream.is_valid()) stream = console.attr("file");
            if (!first_to_meet_break(broken_streams, stream, reporter)) write_error = nb::object();
        }
    }
    if (failure) throw std::move(*failure);
    return write_error;
}

}  // namespace vx::terminal

namespace {

using vx::terminal::printable_text;
using vx::terminal::Reporter;

// ---- TextRichHandler ----

/// The record that rich renders in text mode: a copy, so the record that other handlers of the logger see
/// keeps its own message and arguments. Its message is the logger name in brackets and the logged text, and
/// rich reads it as text, not markup: nothing in a logged text, a field of the format or an exception
/// becomes a style, a link or an emoji. The columns that rich fills from the record itself, the level and
/// the calling code's file, are escaped as the message is.
nb::object text_record(nb::handle globals, nb::handle handler, nb::handle record) {
    nb::object encoding = handler.attr("console").attr("encoding");
    nb::object message = record.attr("getMessage")();
    nb::object rendered = module_global(globals, "copy").attr("copy")(record);
    rendered.attr("msg") = nb::str("[") + nb::str(record.attr("name")) + nb::str("] ") + message;
    rendered.attr("args") = nb::none();
    rendered.attr("markup") = nb::borrow(Py_False);
    for (const char *column : {"pathname", "levelname"})
        rendered.attr(column) = printable_text(rendered.attr(column), false, encoding);
    return rendered;
}

/// The part of `message` that the handler's formatter made of its format string, before the exception and
/// stack text that it appends: what the formatter's formatMessage gives for the record, when `message`
/// starts with it, and otherwise the whole message.
nb::object formatted_head(nb::handle globals, nb::handle handler, nb::handle record, nb::handle message) {
    nb::object formatter = handler.attr("formatter");
    if (!is_true(formatter)) formatter = module_global(globals, "logging").attr("_defaultFormatter");
    nb::object format_message = optional_attr(formatter, "formatMessage");
    if (!format_message.is_valid() || !optional_attr(record, "message").is_valid()) return nb::borrow(message);
    nb::object head;
    try {
        head = format_message(record);
    } catch (nb::python_error &e) {
        // The head only decides what the level colours. A formatter whose format() does not go through
        // formatMessage (python-json-logger's, whose format names a field the record lacks) still made the
        // message, and the record is printed with it.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(message);
    }
    if (!PyUnicode_Check(head.ptr()) ||
        check(PyUnicode_Tailmatch(message.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1)) != 1)
        return nb::borrow(message);
    return head;
}

/// The message that rich lays out: the formatted line escaped, the formatted record coloured by level, and
/// the exception and stack text after it in the row's own style, as rich shows them.
nb::object text_message(nb::handle globals, nb::handle cell, nb::handle handler, nb::handle record,
                        nb::handle message) {
    nb::object render_message = super_of(cell, handler).attr("render_message");
    if (!PyUnicode_Check(message.ptr())) return render_message(record, message);
    nb::object encoding = handler.attr("console").attr("encoding");
    nb::object head = formatted_head(globals, handler, record, message);
    const Py_ssize_t split = PyUnicode_GET_LENGTH(head.ptr());
    nb::object tail = steal(PyUnicode_Substring(message.ptr(), split, PyUnicode_GET_LENGTH(message.ptr())));
    nb::object shown_head = printable_text(head, true, encoding);
    nb::object text = render_message(record, shown_head + printable_text(tail, true, encoding));
    if (split > 0)
        text.attr("stylize_before")(level_colour(globals, record), 0, PyUnicode_GET_LENGTH(shown_head.ptr()));
    return text;
}

/// Sets `obj.<name>` to its printable form, when it is a str that needs one.
void make_attr_printable(nb::handle obj, const char *name, nb::handle encoding) {
    nb::object value = optional_attr(obj, name);
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return;
    nb::object shown = printable_text(value, true, encoding);
    if (!shown.is(value)) obj.attr(name) = shown;
}

/// Runs `f` on each item of the list `obj.<name>`, if it is a list; its size is read at each step.
template <class F>
void for_each_listed(nb::handle obj, const char *name, F f) {
    nb::object items = optional_attr(obj, name);
    if (!items.is_valid() || !PyList_Check(items.ptr())) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) f(sequence_item(items, i));
}

/// Sets the list of texts `obj.<name>` to a new list of their printable forms. A new list: rich's stack
/// holds the exception's own `__notes__`, which stay as the application wrote them.
void make_texts_printable(nb::handle obj, const char *name, nb::handle encoding) {
    nb::list shown;
    bool changed = false;
    for_each_listed(obj, name, [&](nb::handle text) {
        nb::object printable = printable_text(text, true, encoding);
        changed = changed || !printable.is(text);
        shown.append(printable);
    });
    if (changed) obj.attr(name) = shown;
}

/// The texts of the exception in rich's traceback (its type name, message and notes, a syntax error's
/// message and line, the frames' function names), in their printable form before rich lays them out: so
/// each line is laid out at the width it is written with, and wraps where it must instead of losing its
/// tail to the crop at the console's width. File names stay as they are, since rich reads the source
/// through them; they and the rest (a local's repr, a line of source) are made writable in the buffer.
void make_trace_printable(nb::handle trace, nb::handle encoding) {
    RecursionGuard guard("");
    for_each_listed(trace, "stacks", [&](nb::handle stack) {
        for (const char *name : {"exc_type", "exc_value"}) make_attr_printable(stack, name, encoding);
        make_texts_printable(stack, "notes", encoding);
        nb::object syntax_error = optional_attr(stack, "syntax_error");
        if (syntax_error.is_valid() && !syntax_error.is_none()) {
            for (const char *name : {"msg", "line"}) make_attr_printable(syntax_error, name, encoding);
            make_texts_printable(syntax_error, "notes", encoding);
        }
        for_each_listed(stack, "frames", [&](nb::handle frame) {
            for (const char *name : {"name", "line"}) make_attr_printable(frame, name, encoding);
        });
        for_each_listed(stack, "exceptions", [&](nb::handle group_trace) { make_trace_printable(group_trace, encoding); });
    });
}

/// Whether rich's handler lays this record's exception out itself, and so takes the message from the
/// formatter's formatMessage rather than from format.
bool rich_lays_out_exception(nb::handle handler, nb::handle record) {
    if (!is_true(handler.attr("rich_tracebacks"))) return false;
    nb::object exc_info = record.attr("exc_info");
    return is_true(exc_info) && !exc_info.equal(nb::make_tuple(nb::none(), nb::none(), nb::none()));
}

/// Whether the handler's formatter fails to format the record's message part alone.
bool format_message_fails(nb::handle handler, nb::handle record) {
    nb::object formatter = handler.attr("formatter");
    nb::object format_message = is_true(formatter) ? optional_attr(formatter, "formatMessage") : nb::object();
    if (!format_message.is_valid()) return false;
    try {
        format_message(record);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    return false;
}

/// The copy of a rendered record whose exception rich prints as the formatter's format() writes it, not
/// laid out by rich: the formatted exception stands in the record's exc_text, where formatters look for it.
nb::object with_formatted_exception(nb::handle globals, nb::handle handler, nb::handle rendered) {
    nb::object plain = module_global(globals, "copy").attr("copy")(rendered);
    plain.attr("exc_text") = handler.attr("formatter").attr("formatException")(rendered.attr("exc_info"));
    plain.attr("exc_info") = nb::none();
    return plain;
}

/// The whole emit of a text-mode record, errors included: what fails goes to handleError and costs
/// this record alone.
void emit_text_record(nb::handle globals, nb::handle cell, nb::handle self, nb::handle record) {
    nb::object failed_write;
    try {
        nb::object rendered = text_record(globals, self, record);
        nb::object emit = super_of(cell, self).attr("emit");
        failed_write = vx::terminal::print_through(globals, self.attr("console"), Reporter::log_handlers, [&] {
            try {
                emit(rendered);
            } catch (nb::python_error &e) {
                // rich takes the message of a record whose exception it lays out from formatMessage,
                // outside its own error handling. A formatter that only formats whole records (python-
                // json-logger's, whose format names a field the record lacks) fails there; the record is
                // printed as its format() writes it, exception included.
                if (!e.matches(PyExc_Exception) || !rich_lays_out_exception(self, rendered) ||
                    !format_message_fails(self, rendered))
                    throw;
                emit(with_formatted_exception(globals, self, rendered));
            }
        });
    } catch (nb::python_error &e) {
        handle_emit_error(e, self, record);
        return;
    }
    if (failed_write.is_valid()) report_emit_error(failed_write, self, record);
}

nb::object make_text_rich_handler(nb::handle globals) {
    nb::object rich_handler = module_global(globals, "RichHandler");
    ClassBuilder cls("TextRichHandler", nb::make_tuple(rich_handler),
                     "Rich handler that applies specific colors and log format.");
    nb::object cell = cls.class_cell();
    nb::object g = nb::borrow(globals);
    nb::object log_record = module_global(globals, "logging").attr("LogRecord");
    nb::object renderable = module_global(globals, "ConsoleRenderable");
    cls.method({.name = "emit", .params = {arg("self"), arg("record").ann(log_record)}, .returns = nb::none()},
               captures(g, cell), [](Args &a, nb::handle g, nb::handle cell) -> nb::object {
                   emit_text_record(g, cell, a[0], a[1]);
                   return nb::none();
               });
    cls.method({.name = "render_message",
                .params = {arg("self"), arg("record").ann(log_record),
                           arg("message").ann(type_object(&PyUnicode_Type))},
                .returns = renderable},
               captures(g, cell), [](Args &a, nb::handle g, nb::handle cell) -> nb::object {
                   return text_message(g, cell, a[0], a[1], a[2]);
               });
    cls.method({.name = "render",
                .params = {arg("self"), kwonly("record").ann(log_record),
                           kwonly("traceback").ann(nb::str("Traceback | None")),
                           kwonly("message_renderable").ann(renderable)},
                .returns = renderable},
               captures(cell), [](Args &a, nb::handle cell) -> nb::object {
                   nb::handle self = a[0], traceback = a[2];
                   if (!traceback.is_none()) {
                       nb::object trace = optional_attr(traceback, "trace");
                       if (trace.is_valid()) make_trace_printable(trace, self.attr("console").attr("encoding"));
                   }
                   return super_of(cell, self).attr("render")(
                       nb::arg("record") = a[1], nb::arg("traceback") = traceback, nb::arg("message_renderable") = a[3]);
               });
    return cls.build();
}

// ---- SimpleRichHandler ----

nb::object make_simple_rich_handler(nb::handle globals) {
    nb::object stream_handler = module_global(globals, "logging").attr("StreamHandler");
    ClassBuilder cls("SimpleRichHandler", nb::make_tuple(stream_handler),
                     "Stream handler that uses rich only to apply colors, without rich's columns or formatting.");
    nb::object cell = cls.class_cell();
    nb::object g = nb::borrow(globals);
    cls.method({.name = "__init__", .params = {arg("self"), varargs(), varkw()}, .returns = nb::none()},
               captures(g, cell), [](Args &a, nb::handle g, nb::handle cell) -> nb::object {
                   nb::object init = super_of(cell, a[0]).attr("__init__");
                   call_with(init, a.var(), a.kw());
                   a[0].attr("console") = module_global(g, "Console")(nb::arg("file") = a[0].attr("stream"));
                   return nb::none();
               });
    nb::object log_record = module_global(globals, "logging").attr("LogRecord");
    cls.method({.name = "emit", .params = {arg("self"), arg("record").ann(log_record)}, .returns = nb::none()},
               captures(g), [](Args &a, nb::handle g) -> nb::object {
                   nb::handle self = a[0], record = a[1];
                   nb::object failed_write;
                   try {
                       nb::object colour = level_colour(g, record);
                       // The whole line, exception and stack text included, stays one line: a line feed
                       // in a message could otherwise forge a record of its own.
                       nb::object console = self.attr("console");
                       nb::object line = printable_text(self.attr("format")(record), false, console.attr("encoding"));
                       line = module_global(g, "escape")(line);
                       nb::object text = nb::str("[") + colour + nb::str("]") + line + nb::str("[/]");
                       // soft_wrap: one record is one line, whatever the console's width. No emoji: a
                       // logged `:name:` (an IPv6 address, say) is printed as it was logged.
                       failed_write = vx::terminal::print_through(g, console, Reporter::log_handlers, [&] {
                           console.attr("print")(text, nb::arg("markup") = true, nb::arg("emoji") = false,
                                                 nb::arg("highlight") = false, nb::arg("soft_wrap") = true);
                       });
                   } catch (nb::python_error &e) {
                       handle_emit_error(e, self, record);
                       return nb::none();
                   }
                   if (failed_write.is_valid()) report_emit_error(failed_write, self, record);
                   return nb::none();
               });
    return cls.build();
}

// ---- AppJSONFormatter ----

/// Names used on every JSON record, interned once per formatter class.
struct JsonRecordNames {
    nb::object process_log_record = interned("process_log_record"), add_fields = interned("add_fields");
    nb::object name = interned("name"), pop = interned("pop");
    nb::object json_fields = interned("_json_fields");
    nb::object json_fields_lock = interned("_json_fields_lock");
    nb::object error_fields_map = interned("JSON_ERROR_FIELDS_MAP");
    nb::object error = interned("error");
    nb::object color_message = interned("color_message");
    nb::object get = interned("get");
    nb::object items = interned("items");
    nb::object empty = nb::steal(PyUnicode_FromStringAndSize("", 0));
    template <class V>
    void visit(V &&) {}  // strings only: they refer to nothing
};

/// record.get(key) for the base formatter's mapping.
nb::object mapping_get(const JsonRecordNames &names, nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object value = dict_get(mapping, key);
        return value.is_valid() ? value : nb::none();
    }
    return steal(PyObject_CallMethodOneArg(mapping.ptr(), names.get.ptr(), key.ptr()));
}

/// The "error" object: message, stacktrace and code from the record's error fields, each "" when the
/// field is missing or empty. Null when none of them holds anything.
nb::object error_payload(const JsonRecordNames &names, nb::handle globals, nb::handle record) {
    nb::object fields_map = module_global(globals, names.error_fields_map);
    if (!PyDict_Check(fields_map.ptr()))
        fields_map = steal(PyObject_CallOneArg((PyObject *) &PyDict_Type, fields_map.ptr()));
    // Reading and testing a record's value runs the value's own code, which may change the map. So the
    // object's keys are the map's values as they stand before the walk, where a Python loop would have
    // made the object, and the walk goes through the map's item iterator, as that loop does: each pair
    // is held while it is used, and a map that changes size meanwhile fails the walk as it fails the loop.
    nb::object new_keys = steal(PyDict_Values(fields_map.ptr()));
    // Most records carry none of the fields: the object is built only once one of them is set.
    nb::object payload;
    for (nb::handle item : call_method(fields_map, names.items)) {
        auto [key, new_key] = unpack_two(item);
        nb::object value = mapping_get(names, record, key);
        if (!is_true(value)) continue;
        if (!payload.is_valid()) {
            payload = nb::dict();
            for (nb::handle name : new_keys) check(PyDict_SetItem(payload.ptr(), name.ptr(), names.empty.ptr()));
        }
        check(PyDict_SetItem(payload.ptr(), new_key.ptr(), value.ptr()));
    }
    return payload;
}

using GlobalFields = std::vector<std::pair<nb::object, nb::object>>;

/// The global fields as (name, factory) pairs, in the table's order. The manager's table is an exact
/// dict, which C++ copies while holding only the GIL: no Python code runs meanwhile, so the copy is as
/// consistent as one made under the lock, and a record logged while the lock is held (by a finalizer
/// that runs inside add_handler, say) never waits for it. Any other mapping is copied under the lock it
/// came with. The factories run after the copy, so a slow or re-registering factory holds nothing.
GlobalFields global_fields_snapshot(const JsonRecordNames &names, nb::handle formatter) {
    nb::object fields = steal(PyObject_GetAttr(formatter.ptr(), names.json_fields.ptr()));
    GlobalFields snapshot;
    if (PyDict_CheckExact(fields.ptr())) {
        snapshot.reserve((size_t) PyDict_GET_SIZE(fields.ptr()));
        Py_ssize_t pos = 0;
        nb::object name, factory;
        while (dict_next(fields, pos, name, factory)) snapshot.emplace_back(name, factory);
        return snapshot;
    }
    nb::object lock = steal(PyObject_GetAttr(formatter.ptr(), names.json_fields_lock.ptr()));
    with_context(lock, [&] {
        nb::object items = steal(PyObject_CallMethodNoArgs(fields.ptr(), names.items.ptr()));
        for (nb::handle pair : items)
            snapshot.emplace_back(steal(PySequence_GetItem(pair.ptr(), 0)), steal(PySequence_GetItem(pair.ptr(), 1)));
        return nb::none();
    });
    return snapshot;
}

/// Whether a record comes from the web server: its logger is "uvicorn" or one below it ("uvicorn.error",
/// "uvicorn.access"). Its records carry their message again with terminal colours as `color_message`, for
/// the web server's own formatter.
bool from_web_server(const JsonRecordNames &names, nb::handle record) {
    nb::object name = attr_or_none(record, names.name);
    if (!PyUnicode_Check(name.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "uvicorn") == 0) return true;
    return check(PyUnicode_Tailmatch(name.ptr(), nb::str("uvicorn.").ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1;
}

void add_global_fields(nb::handle logged, const GlobalFields &snapshot) {
    for (const auto &[name, factory] : snapshot) {
        PyObject *value = PyObject_CallNoArgs(factory.ptr());
        if (!value) {
            // A failing factory leaves its field out of this record only.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
            PyErr_Clear();
            continue;
        }
        nb::object owned = nb::steal(value);
        // The record's own key wins over a global field of the same name.
        dict_setdefault(logged, name, owned);
    }
}

nb::object make_app_json_formatter(nb::handle globals) {
    nb::object json_formatter = module_global(globals, "JsonFormatter");
    ClassBuilder cls("AppJSONFormatter", nb::make_tuple(json_formatter),
                     "JSON formatter that adds global fields and groups the error-related fields.");
    nb::object cell = cls.class_cell();
    nb::object g = nb::borrow(globals);
    nb::object any = module_global(globals, "Any");
    nb::object factory_type = module_global(globals, "Callable")[nb::make_tuple(nb::list(), any)];
    nb::object fields_type = type_object(&PyDict_Type)[nb::make_tuple(type_object(&PyUnicode_Type), factory_type)];
    nb::object lock_type = module_global(globals, "ContextManager")[type_object(&PyBool_Type)];
    cls.method({.name = "__init__",
                .params = {arg("self"), varargs().ann(any), kwonly("json_fields").ann(fields_type),
                           kwonly("json_fields_lock").ann(lock_type), varkw().ann(any)},
                .returns = nb::none()},
               captures(cell), [](Args &a, nb::handle cell) -> nb::object {
                   nb::object init = super_of(cell, a[0]).attr("__init__");
                   call_with(init, a.var(), a.kw());
                   a[0].attr("_json_fields") = a[2];
                   a[0].attr("_json_fields_lock") = a[3];
                   return nb::none();
               });
    auto names = make_state<JsonRecordNames>();
    nb::object fields_dict_type = type_object(&PyDict_Type)[nb::make_tuple(type_object(&PyUnicode_Type), any)];
    cls.method({.name = "add_fields",
                .params = {arg("self"), arg("log_data").ann(fields_dict_type),
                           arg("record").ann(module_global(globals, "logging").attr("LogRecord")),
                           arg("message_dict").ann(fields_dict_type)},
                .returns = nb::none()},
               captures(cell, names), [](Args &a, nb::handle cell, const State<JsonRecordNames> &names) -> nb::object {
                   nb::handle self = a[0], log_data = a[1], record = a[2];
                   call_super(cell, self, names->add_fields, {log_data, record, a[3]});
                   // The web server's coloured copy of its message is no fact of the record, and would put
                   // escape codes in a field of a JSON line. A field of that name that an application
                   // passes on its own records is written as any other.
                   if (from_web_server(*names, record))
                       call_method(log_data, names->pop, names->color_message, nb::none());
                   return nb::none();
               });
    nb::object log_record = module_global(globals, "LogRecord");
    cls.method({.name = "process_log_record", .params = {arg("self"), arg("log_record").ann(log_record)},
                .returns = log_record},
               captures(g, cell, names),
               [](Args &a, nb::handle g, nb::handle cell, const State<JsonRecordNames> &names) -> nb::object {
                   nb::handle self = a[0];
                   nb::object record = call_super(cell, self, names->process_log_record, {a[1]});
                   nb::object logged = steal(PyObject_CallOneArg((PyObject *) &PyDict_Type, record.ptr()));
                   nb::object payload = error_payload(*names, g, record);
                   if (payload.is_valid()) check(PyDict_SetItem(logged.ptr(), names->error.ptr(), payload.ptr()));
                   add_global_fields(logged, global_fields_snapshot(*names, self));
                   return logged;
               });
    return cls.build();
}

// ---- LoggerManager ----

const char *const logger_manager_doc =
    "Process-wide owner of the logging configuration; every construction returns the same instance.\n"
    "\n"
    "Obtain loggers with ``LoggerManager().get_logger(name)``. Change the level, the format and the date\n"
    "format with ``set_level``, ``set_log_format`` and ``set_date_format``. Add a custom handler (a file\n"
    "handler, for instance) to the root logger with ``add_handler``; it also reaches the loggers handed\n"
    "out before. Filters added with ``add_filter`` apply to every managed handler, including handlers\n"
    "added later. Attach an error code to an error record through ``extra={\"error_code\": ...}``.\n"
    "\n"
    "The output mode comes from the LOG_FORMAT environment variable: \"text\" (the default), \"simple\"\n"
    "or \"json\"; in json mode, ``register_global_json_field`` adds fields to every record.";

/// The mode's default handler, before it gets the shared formatter.
nb::object default_handler(nb::handle globals, nb::handle mode) {
    nb::object log_mode = module_global(globals, "LogMode");
    if (mode.equal(log_mode.attr("TEXT")))
        return module_global(globals, "TextRichHandler")(
            nb::arg("markup") = true, nb::arg("omit_repeated_times") = false,
            nb::arg("highlighter") = module_global(globals, "NullHighlighter")());
    if (mode.equal(log_mode.attr("SIMPLE"))) return module_global(globals, "SimpleRichHandler")();
    return module_global(globals, "logging").attr("StreamHandler")();
}

void initialize_root_logger(nb::handle globals, nb::handle cls) {
    nb::object log_mode = module_global(globals, "LogMode");
    nb::object format_map = module_global(globals, "LOG_FORMAT_MAP");
    nb::object getenv = module_global(globals, "os").attr("getenv");
    nb::object raw = getenv(module_global(globals, "LOG_FORMAT_KEY"), log_mode.attr("TEXT"));
    nb::object mode = raw.attr("lower")();
    if (!contains(format_map, mode)) mode = log_mode.attr("TEXT");
    cls.attr("_log_mode") = mode;

    nb::object root = module_global(globals, "logging").attr("getLogger")();
    cls.attr("_root_logger") = root;
    // Emptied in place; the application's earlier handlers are neither closed nor flushed.
    root.attr("handlers").attr("clear")();
    cls.attr("_json_fields") = nb::dict();
    cls.attr("_filters") = nb::list();
    // Keyed by name: a new name is checked against it in constant time.
    cls.attr("_managed_loggers") = nb::dict();
    nb::object formatter = cls.attr("_build_formatter")();
    cls.attr("_formatter") = formatter;

    nb::object handler = default_handler(globals, mode);
    handler.attr("setFormatter")(formatter);
    nb::list handlers;
    handlers.append(handler);
    cls.attr("_handlers") = handlers;
    root.attr("addHandler")(handler);
    root.attr("setLevel")(module_global(globals, "logging").attr("INFO"));
    root.attr("propagate") = false;
}

nb::object build_formatter(nb::handle globals, nb::handle cls, nb::handle fmt_arg, nb::handle datefmt) {
    nb::object mode = cls.attr("_log_mode");
    nb::object fmt = nb::borrow(fmt_arg);
    if (!is_true(fmt)) fmt = module_global(globals, "LOG_FORMAT_MAP")[mode];
    if (!mode.equal(module_global(globals, "LogMode").attr("JSON")))
        return module_global(globals, "logging").attr("Formatter")(fmt, datefmt);
    nb::dict rename;
    rename["asctime"] = "timestamp";
    rename["levelname"] = "level";
    return module_global(globals, "AppJSONFormatter")(nb::arg("fmt") = fmt, nb::arg("datefmt") = datefmt,
                                                      nb::arg("style") = "{", nb::arg("rename_fields") = rename,
                                                      nb::arg("json_fields") = cls.attr("_json_fields"),
                                                      nb::arg("json_fields_lock") = cls.attr("_lock"));
}

/// The common body of the two format setters: an argument left as None keeps the current value.
void update_formatter(nb::handle globals, nb::handle self, nb::handle fmt_arg, nb::handle datefmt_arg) {
    nb::object cls = type_of(self);
    // Serialised with add_handler, so a handler added meanwhile cannot keep the previous formatter.
    HeldLock held(cls.attr("_lock"));
    nb::object current = cls.attr("_formatter");
    nb::object default_fmt = module_global(globals, "LOG_FORMAT_MAP")[cls.attr("_log_mode")];
    nb::object fmt = fmt_arg.is_none() ? nb::getattr(current, "_fmt", default_fmt) : nb::borrow(fmt_arg);
    nb::object datefmt = datefmt_arg.is_none()
                             ? nb::getattr(current, "datefmt", module_global(globals, "DEFAULT_DATE_FORMAT"))
                             : nb::borrow(datefmt_arg);
    nb::object formatter = cls.attr("_build_formatter")(fmt, datefmt);
    cls.attr("_formatter") = formatter;
    for (nb::handle handler : cls.attr("_handlers")) handler.attr("setFormatter")(formatter);
}

nb::object make_logger_manager(nb::handle globals) {
    nb::object g = nb::borrow(globals);
    nb::object logging = module_global(globals, "logging");
    nb::object str_type = type_object(&PyUnicode_Type);
    nb::object optional_str = str_type | nb::none();
    nb::object log_record = logging.attr("LogRecord");
    nb::list filter_params;
    filter_params.append(log_record);
    nb::object callable = module_global(globals, "Callable");
    nb::object filter_type =
        logging.attr("Filter") | callable[nb::make_tuple(filter_params, type_object(&PyBool_Type))];

    ClassBuilder cls("LoggerManager", nb::make_tuple(), logger_manager_doc);
    nb::object cell = cls.class_cell();
    nb::object none = nb::none();
    cls.attr("_instance", none)
        .attr("_root_logger", none)
        .attr("_handlers", none)
        .attr("_formatter", none)
        .attr("_json_fields", none)
        .attr("_filters", none)
        .attr("_managed_loggers", none)
        .attr("_lock", module_global(globals, "threading").attr("Lock")());

    cls.method({.name = "__new__", .params = {arg("cls")}, .returns = nb::str("LoggerManager")},
               captures(cell), [](Args &a, nb::handle cell) -> nb::object {
                   nb::handle klass = a[0];
                   // Once made, the instance is returned without the lock, so that code which runs while
                   // the lock is held (a finalizer inside add_handler) can still reach the manager. It is
                   // published only once the root logger is set up, so nobody gets it half made; a failed
                   // set-up is tried again by the next construction.
                   nb::object instance = klass.attr("_instance");
                   if (!instance.is_none()) return instance;
                   HeldLock held(klass.attr("_lock"));
                   instance = klass.attr("_instance");
                   if (instance.is_none()) {
                       instance = super_of(cell, klass).attr("__new__")(klass);
                       klass.attr("_initialize_root_logger")();
                       klass.attr("_instance") = instance;
                   }
                   return instance;
               });
    cls.decorate("__new__", type_object(&PyStaticMethod_Type));

    cls.method({.name = "_initialize_root_logger", .params = {arg("cls")}, .returns = none},
               captures(g), [](Args &a, nb::handle g) -> nb::object {
                   initialize_root_logger(g, a[0]);
                   return nb::none();
               });
    cls.decorate("_initialize_root_logger", type_object(&PyClassMethod_Type));

    cls.method({.name = "_build_formatter",
                .params = {arg("cls"), arg("fmt").ann(optional_str) = none,
                           arg("datefmt").ann(str_type) = module_global(globals, "DEFAULT_DATE_FORMAT")},
                .returns = logging.attr("Formatter")},
               captures(g), [](Args &a, nb::handle g) -> nb::object { return build_formatter(g, a[0], a[1], a[2]); });
    cls.decorate("_build_formatter", type_object(&PyClassMethod_Type));

    cls.method({.name = "get_logger",
                .params = {arg("self"), arg("name").ann(optional_str) = none},
                .returns = logging.attr("Logger")},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0];
                   nb::object root = self.attr("_root_logger");
                   if (!is_true(a[1])) return root;
                   nb::object logger = root.attr("getChild")(a[1]);
                   logger.attr("propagate") = false;
                   if (is_true(logger.attr("handlers"))) return logger;
                   // The first request hands out the managed handlers, and the logger is remembered so
                   // that handlers added later reach it too. No lock: the logger is remembered before the
                   // handler list is read, and add_handler lists its handler before it reads the loggers,
                   // so a handler added meanwhile reaches the logger one way or the other (addHandler
                   // ignores the second). A record logged by a finalizer that runs here can never wait
                   // for the manager's lock either.
                   nb::object managed = self.attr("_managed_loggers");
                   nb::object name = logger.attr("name");
                   managed[name] = logger;
                   nb::object handlers = steal(PySequence_List(nb::object(self.attr("_handlers")).ptr()));
                   for (nb::handle handler : handlers) logger.attr("addHandler")(handler);
                   return logger;
               });

    cls.method({.name = "set_level",
                .params = {arg("self"), arg("level").ann(type_object(&PyLong_Type))},
                .returns = none},
               [](Args &a) -> nb::object {
                   a[0].attr("_root_logger").attr("setLevel")(a[1]);
                   return nb::none();
               });
    cls.method({.name = "set_log_format", .params = {arg("self"), arg("log_format").ann(str_type)}, .returns = none},
               captures(g), [](Args &a, nb::handle g) -> nb::object {
                   update_formatter(g, a[0], a[1], nb::none());
                   return nb::none();
               });
    cls.method({.name = "set_date_format", .params = {arg("self"), arg("date_format").ann(str_type)}, .returns = none},
               captures(g), [](Args &a, nb::handle g) -> nb::object {
                   update_formatter(g, a[0], nb::none(), a[1]);
                   return nb::none();
               });

    nb::object factory_type = callable[nb::make_tuple(nb::list(), module_global(globals, "Any"))];
    cls.method({.name = "register_global_json_field",
                .params = {arg("self"), arg("name").ann(str_type), arg("value_factory").ann(factory_type)},
                .returns = none},
               captures(g), [](Args &a, nb::handle g) -> nb::object {
                   nb::handle self = a[0], name = a[1], factory = a[2];
                   if (!PyUnicode_Check(name.ptr()) || !is_true(name))
                       raise(PyExc_ValueError, "Global JSON field names must be a non-empty string.");
                   if (contains(module_global(g, "JSON_PROTECTED_FIELDS"), name))
                       raise_format(PyExc_ValueError, "Global JSON field name %R is reserved.", name.ptr());
                   if (!PyCallable_Check(factory.ptr())) raise(PyExc_TypeError, "value_factory must be callable.");
                   HeldLock held(self.attr("_lock"));
                   self.attr("_json_fields")[name] = factory;
                   return nb::none();
               });

    cls.method({.name = "add_handler", .params = {arg("self"), arg("handler").ann(logging.attr("Handler"))},
                .returns = none},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], handler = a[1];
                   HeldLock held(self.attr("_lock"));
                   handler.attr("setFormatter")(self.attr("_formatter"));
                   for (nb::handle f : self.attr("_filters")) handler.attr("addFilter")(f);
                   self.attr("_root_logger").attr("addHandler")(handler);
                   self.attr("_handlers").attr("append")(handler);
                   // Loggers handed out earlier do not propagate, so they get the handler themselves.
                   nb::object managed = self.attr("_managed_loggers").attr("values")();
                   for (nb::handle logger : steal(PySequence_List(managed.ptr()))) logger.attr("addHandler")(handler);
                   return nb::none();
               });

    cls.method({.name = "add_filter", .params = {arg("self"), arg("log_filter").ann(filter_type)}, .returns = none},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], log_filter = a[1];
                   HeldLock held(self.attr("_lock"));
                   self.attr("_filters").attr("append")(log_filter);
                   for (nb::handle handler : self.attr("_handlers")) handler.attr("addFilter")(log_filter);
                   return nb::none();
               });

    cls.method({.name = "_update_formatter",
                .params = {arg("self"), arg("fmt").ann(optional_str) = none, arg("datefmt").ann(optional_str) = none},
                .returns = none},
               captures(g), [](Args &a, nb::handle g) -> nb::object {
                   update_formatter(g, a[0], a[1], a[2]);
                   return nb::none();
               });
    return cls.build();
}

}  // namespace

void exec_logging(nb::module_ &m) {
    m.doc() = "Logger manager that manages the logging configuration across the components of a generative-AI "
              "application.";
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::module_ logging = import("logging");
    m.attr("logging") = logging;
    m.attr("os") = import("os");
    m.attr("threading") = import("threading");
    m.attr("Callable") = import_from("collections.abc", "Callable");
    from_import(m, "typing", {"Any", "ContextManager"});
    // The mapping type of the JSON formatter's hook; python-json-logger 4 renamed it LogData.
    nb::module_ json_core = import("pythonjsonlogger.core");
    m.attr("LogRecord") = nb::hasattr(json_core, "LogRecord") ? json_core.attr("LogRecord") : json_core.attr("LogData");
    m.attr("JsonFormatter") = import_from("pythonjsonlogger.json", "JsonFormatter");
    from_import(m, "rich.console", {"Console", "ConsoleRenderable"});
    m.attr("NullHighlighter") = import_from("rich.highlighter", "NullHighlighter");
    m.attr("RichHandler") = import_from("rich.logging", "RichHandler");
    m.attr("escape") = import_from("rich.markup", "escape");
    m.attr("copy") = import("copy");
    nb::object log_mode = import_from("vexa_core.constants", "LogMode");
    m.attr("LogMode") = log_mode;

    m.attr("DEFAULT_DATE_FORMAT") = "%Y-%m-%dT%H:%M:%S%z";
    nb::dict colours;
    colours[logging.attr("DEBUG")] = "green";
    colours[logging.attr("INFO")] = "blue";
    colours[logging.attr("WARNING")] = "yellow";
    colours[logging.attr("ERROR")] = "red";
    colours[logging.attr("CRITICAL")] = "bold black on red";
    m.attr("TEXT_COLOR_MAP") = colours;
    m.attr("LOG_FORMAT_KEY") = "LOG_FORMAT";
    m.attr("RICH_CLOSE_TAG") = "[/";
    nb::dict error_fields;
    error_fields["exc_info"] = "message";
    error_fields["stack_info"] = "stacktrace";
    error_fields["error_code"] = "code";
    m.attr("JSON_ERROR_FIELDS_MAP") = error_fields;
    nb::object protected_fields = steal(PyFrozenSet_New(
        nb::make_tuple("timestamp", "name", "level", "message", "error").ptr()));
    m.attr("JSON_PROTECTED_FIELDS") = protected_fields | steal(PyFrozenSet_New(error_fields.ptr()));

    // The streams whose break the console writers have reported, keyed by (reporter, id(stream)); an entry
    // goes when a write to its stream succeeds again, or with the stream.
    m.attr("_broken_streams") = nb::dict();
    m.attr("TextRichHandler") = make_text_rich_handler(g);
    m.attr("SimpleRichHandler") = make_simple_rich_handler(g);
    m.attr("AppJSONFormatter") = make_app_json_formatter(g);

    nb::dict formats;
    formats[log_mode.attr("TEXT")] = "%(message)s";
    formats[log_mode.attr("SIMPLE")] = "[%(asctime)s.%(msecs)03d %(name)s %(levelname)s] %(message)s";
    formats[log_mode.attr("JSON")] = "{asctime} {name} {levelname} {message}";
    m.attr("LOG_FORMAT_MAP") = formats;

    m.attr("LoggerManager") = make_logger_manager(g);
}
