// vexa_core/logging.h: what the event handlers that print take from the log output's console writing
#pragma once
#include <functional>

#include "runtime/runtime.h"

namespace vx::terminal {

/// `text` with its control characters other than tab (and line feed when `keep_line_feeds`) written as
/// Python writes them in a repr: `\r`, `\n`, `\x1b`, and the C1 ones as well (`\x9b`), which terminals that
/// act on 8-bit controls run as they run ESC sequences. DEL stays: terminals ignore it. Backslashes stay as
/// they are. A str without any is returned as it is.
nb::object escaped_controls(nb::handle text, bool keep_line_feeds);

/// Text as a console can print it, so that text a peer controls neither drives the terminal nor stops
/// the write: its controls escaped, and what `encoding` cannot hold, a lone surrogate always, written in
/// its backslashreplace form (`\ud800`, `\xe9` on an ASCII stream). Text that needs none of this is
/// returned as it is; anything but a str is left to the caller.
nb::object printable_text(nb::handle text, bool keep_line_feeds, nb::handle encoding);

/// JSON text (as a serialiser writes it, every control below U+0020 already escaped) with the characters
/// that it may still hold raw and that a terminal acts on or reorders the line by, written as JSON escapes:
/// DEL and the C1 controls (`\u009b`) and the bidirectional formatting marks (`\u202e`); on a stream of
/// `encoding` other than UTF-8, every character outside ASCII as well, which the stream might not hold
/// (a redirected stdout on Windows is cp1252). A JSON reader reads the same value back.
nb::object json_text(nb::handle json, nb::handle encoding);

/// Who reports a failed write of `print_through`, and how: a log handler through its handleError, an event
/// handler with a warning record. Each is told once of a stream that breaks.
enum class Reporter { log_handlers, event_handlers };

/// Runs `print`, whose prints through rich's `console` are held in the console's buffer, and then writes
/// them, their text segments made writable (controls escaped, what the stream's encoding cannot hold
/// replaced cell for cell). A failed write drops what it failed to write and is returned as the exception
/// object, for the caller to report; nothing else of the process changes (rich's own answer to a broken
/// pipe points stdout at /dev/null, mutes the console and raises SystemExit). Null when written, or held
/// for the application's own `with console:` block, which writes it when it ends. What `print` raises
/// passes on, after what it printed before is written.
///
/// A stream that breaks (its reader gone, the file closed) fails every write after, so its break is
/// returned once to each kind of `reporter` and then dropped quietly, until a write of some text to
/// that stream succeeds again (a write of nothing succeeds on a pipe whose reader has gone, and tells
/// nothing); any other failure is returned each time. What the reporters have met is kept in
/// `vexa_core.logging._broken_streams`, read from `logging_globals` (that module's namespace) at each
/// write. The two kinds count apart because an event handler's report is a log record, which text mode
/// writes to the same stdout: were the event handler's meeting of the break the log handler's too, its
/// warning would be dropped unsaid; counted apart, the log handler reports it through handleError, and
/// that is the one report of the break.
nb::object print_through(nb::handle logging_globals, nb::handle console, Reporter reporter,
                         const std::function<void()> &print);

}  // namespace vx::terminal
