// vexa_core.event.handler.print_event_handler: renders events for people reading a terminal
#include <memory>

#include "runtime/runtime.h"
#include "vexa_core/logging.h"

using namespace vx;

namespace {

// Holds interned attribute names and the handler's shared state. The names read through g[...]
// (Console, Panel, Style, Text, EventType, EventTypeSuffix) are the ones that
// exec_event_handler_print_event_handler imports into the module before this state is made.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object console_class = interned("Console"), panel_class = interned("Panel"), style_class = interned("Style");
    nb::object text_class = interned("Text"), event_types = interned("EventType"), suffixes = interned("EventTypeSuffix");
    nb::object get_rich_color = interned("_get_rich_color"), get_repr_event = interned("_get_repr_event");
    // The private print steps are reached through self.attr, so a subclass that overrides
    // _print_activity, _print_start_end, _create_separator_panel, _get_rich_color or
    // _get_repr_event has its override used by emit.
    nb::object print_activity = interned("_print_activity"), print_start_end = interned("_print_start_end");
    nb::object create_separator_panel = interned("_create_separator_panel");
    nb::object console = interned("console"), print = interned("print"), items = interned("items");
    nb::object type = interned("type"), value = interned("value"), level = interned("level"), name = interned("name");
    nb::object timestamp = interned("timestamp"), endswith = interned("endswith"), encoding = interned("encoding");
    nb::object logger = interned("_logger");
    nb::object color = interned("color"), bold = interned("bold"), style = interned("style"), end = interned("end");
    nb::object border_style = interned("border_style"), padding = interned("padding");
    nb::object empty = nb::steal(PyUnicode_FromStringAndSize("", 0));
    // literal_text folds each CR LF pair into one LF before escaping, so that pair loses its CR
    // and only a lone CR is escaped.
    nb::object crlf = nb::steal(PyUnicode_FromString("\r\n")), lf = nb::steal(PyUnicode_FromString("\n"));
    // The namespace of vexa_core.logging, where its write step remembers the streams that broke.
    nb::object logging_globals = module_dict(import("vexa_core.logging"));

    // Hands each held object to v: first the base members, then logging_globals, which the base
    // does not know of.
    template <class V>
    void visit(V &&v) {
        ModuleGlobals::visit(v);
        v(logging_globals);
    }
};
using GlobalsRef = State<const Globals>;

/// Event text as a rich Text: printed as written, never read as markup or emoji codes, since values
/// are outside text (model output, tool results) whose brackets must neither restyle the output nor
/// fail the print; and its controls escaped as in log lines (line feeds and tabs kept, so a value keeps
/// its lines), so that it never drives the terminal: no screen clearing, clipboard, links or cursor moves.
/// A CR that ends a line before its line feed (a file's or an HTTP body's CR LF) is that line's end, and
/// goes with it; a CR elsewhere could write over the line, and is escaped.
nb::object literal_text(const Globals &g, nb::handle self, nb::handle text) {
    // The encoding is read from the handler's console on each call, so it follows whatever console
    // the handler holds at that moment.
    nb::object encoding = self.attr(g.console).attr(g.encoding);
    nb::object lines = nb::borrow(text);
    // Non-string values skip the folding and go to printable_text as they are. For example
    // "a\r\nb" becomes "a\nb", while the CR in "a\rb" stays and is escaped.
    if (PyUnicode_Check(text.ptr()) && contains(text, g.crlf)) lines = text.attr("replace")(g.crlf, g.lf);
    return g[g.text_class](terminal::printable_text(lines, true, encoding));
}

/// `Style(color=color, bold=...)`; bold only when asked, as the plain lines pass no bold at all.
nb::object color_style(const Globals &g, nb::handle color, bool bold) {
    nb::dict keywords;
    keywords[g.color] = color;
    if (bold) keywords[g.bold] = nb::bool_(true);
    // The tuple is empty because every option is a keyword. When bold is not asked for, no bold
    // key is passed at all.
    return call_with(g[g.style_class], nb::tuple(), keywords);
}

/// console.print(renderable, style=...) with an optional end.
void print_styled(const Globals &g, nb::handle self, nb::handle renderable, nb::handle style, nb::handle end) {
    nb::dict keywords;
    // Callers that pass a default nb::handle() leave end out, so the console adds its own line
    // end. print_event passes the empty string instead, to keep streamed values on one line.
    if (end.is_valid()) keywords[g.end] = end;
    keywords[g.style] = style;
    call_with(self.attr(g.console).attr(g.print), nb::make_tuple(renderable), keywords);
}

/// A line end (ending an inline run of values), then the separator panel.
void print_panel(const Globals &g, nb::handle self, nb::handle panel) {
    nb::object print = self.attr(g.console).attr(g.print);
    // The bare print() closes any run-on line left by earlier inline values, so the panel starts
    // on a line of its own.
    print();
    print(panel);
}

// ---- PrintEventHandler ----

const char *const print_event_handler_doc =
    "Event handler that prints events for people to read.\n"
    "\n"
    "Status events print as a line with their level and time, activity events as a titled block of key\n"
    "and value lines, block start and end events as separator panels, and every other event as its bare\n"
    "value in the colour of its type, without a line end, so that streamed values run on in one line.\n"
    "\n"
    "Attributes:\n"
    "    name (str): The name of the handler. Defaults to the class name.\n"
    "    color_map (dict[str, str]): The rich colour of each event type.\n"
    "    padding_char (str): Kept for compatibility; it does not change the output.\n"
    "    console (Console): The rich console the events are printed to.";

// Builds "[level][timestamp] value" from the level's name and the event's time and value, each
// passed through bounded_format before %U joins them. The line then goes through literal_text, so
// its brackets print as written and are not taken as rich tags.
void print_status(const Globals &g, nb::handle self, nb::handle event) {
    nb::object level = bounded_format(event.attr(g.level).attr(g.name));
    nb::object timestamp = bounded_format(event.attr(g.timestamp));
    nb::object value = bounded_format(event.attr(g.value));
    nb::object line = steal(PyUnicode_FromFormat("[%U][%U] %U", level.ptr(), timestamp.ptr(), value.ptr()));
    self.attr(g.console).attr(g.print)(literal_text(g, self, line));
}

// Calls text.endswith(suffix) by method lookup on text, then takes the Python truth of the result.
bool ends_with(const Globals &g, nb::handle text, nb::handle suffix) {
    PyObject *args[] = {text.ptr(), suffix.ptr()};
    return is_true(steal(PyObject_VectorcallMethod(g.endswith.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

// The event is first passed through _get_repr_event, and every later check reads that result.
// STATUS and ACTIVITY are tested before the START and END suffixes, so those two types never print
// as panels, whatever they end with.
void print_event(const Globals &g, nb::handle self, nb::handle event) {
    nb::object shown = self.attr(g.get_repr_event)(event);
    nb::object type = shown.attr(g.type);
    nb::object types = g[g.event_types], suffixes = g[g.suffixes];
    if (type.equal(types.attr("STATUS"))) {
        print_status(g, self, shown);
    } else if (type.equal(types.attr("ACTIVITY"))) {
        // Only the event's value is passed on, and _print_activity iterates it as a mapping.
        self.attr(g.print_activity)(shown.attr(g.value));
    } else if (ends_with(g, type, suffixes.attr("START")) || ends_with(g, type, suffixes.attr("END"))) {
        // The type itself, not the event, becomes the panel's title.
        self.attr(g.print_start_end)(type);
    } else {
        nb::object value = shown.attr(g.value);
        // Only strings are escaped; any other value goes to console.print unchanged, and rich
        // renders it in its own way.
        nb::object renderable = PyUnicode_Check(value.ptr()) ? literal_text(g, self, value) : value;
        // Colour comes from _get_rich_color for the type, never bold.
        nb::object style = color_style(g, self.attr(g.get_rich_color)(type), false);
        // The empty end keeps the next value on the same line.
        print_styled(g, self, renderable, style, g.empty);
    }
}

Task emit(GlobalsRef g, Args a) {
    nb::handle self = a[0], event = a[1];
    // A failed write (the reader of stdout gone, a full disk) costs this event's output, never the run; a
    // stream that broke is reported for the first event it costs, and the events after go unsaid.
    nb::object failed_write = terminal::print_through(g->logging_globals, self.attr(g->console),
                                                      terminal::Reporter::event_handlers,
                                                      [&] { print_event(*g, self, event); });
    // An object comes back only when a write failed, and that object is logged with %r. A clean
    // print logs nothing.
    if (failed_write.is_valid())
        log_warning(self.attr(g->logger), LogMessage("Could not print the event: %r", nb::make_tuple(failed_write)));
    // Whether the print succeeded, failed or was skipped, emit resolves to None.
    co_return nb::none();
}

// Prints the ACTIVITY panel (after a line end), then one line per entry in the same colour, not
// bold, each with the console's own line end. For example {"tool": "search"} prints ">>> tool:
// search".
void print_activity(const Globals &g, nb::handle self, nb::handle activity) {
    nb::object activity_type = g[g.event_types].attr("ACTIVITY");
    nb::object color = self.attr(g.get_rich_color)(activity_type);
    nb::object panel = self.attr(g.create_separator_panel)(activity_type, color);
    print_panel(g, self, panel);
    // Entries come in the order items() yields them. Each entry must unpack into exactly two
    // parts.
    for (nb::handle entry : activity.attr(g.items)()) {
        auto [key, value] = unpack_two(entry);
        nb::object line = steal(PyUnicode_FromFormat(">>> %U: %U", bounded_format(key).ptr(), bounded_format(value).ptr()));
        print_styled(g, self, literal_text(g, self, line), color_style(g, color, false), nb::handle());
    }
}

nb::object separator_panel(const Globals &g, nb::handle self, nb::handle value, nb::handle color) {
    // The title has underscores turned into spaces, is upper-cased and then trimmed. For example
    // "block_end" becomes "BLOCK END", and "_end" becomes " END" and then "END".
    nb::object title = value.attr("replace")("_", " ").attr("upper")().attr("strip")();
    nb::object style = color_style(g, color, true);
    nb::dict keywords;
    keywords[g.style] = style;
    keywords[g.border_style] = style;
    // The same bold style serves both the text and the border. Panel.fit sizes the panel to its
    // title, with rich's padding (0, 5): no blank rows, five columns on each side.
    keywords[g.padding] = nb::make_tuple(0, 5);
    return call_with(g[g.panel_class].attr("fit"), nb::make_tuple(literal_text(g, self, title)), keywords);
}

nb::object make_print_event_handler(const nb::module_ &m, const GlobalsRef &g) {
    ClassBuilder cls("PrintEventHandler", nb::make_tuple(m.attr("BaseEventHandler")), print_event_handler_doc);
    // The class cell lets __init__ make the super().__init__ call on the class being built.
    nb::object cell = cls.class_cell();
    nb::object str_t = type_object(&PyUnicode_Type);
    // This is the dict[str, str] annotation used for color_map.
    nb::object color_map_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, str_t)];

    cls.method({.name = "__init__",
                .doc = "Creates the handler and its console.\n\n"
                       "Args:\n"
                       "    name (str | None, optional): The handler's name. Defaults to None (the class name).\n"
                       "    color_map (dict[str, str] | None, optional): The colour of each event type. Defaults\n"
                       "        to None (DEFAULT_COLOR_MAP).\n"
                       "    padding_char (str, optional): Kept for compatibility. Defaults to \"=\".",
                .params = {arg("self"), arg("name").ann(str_t | nb::none()) = nb::none(),
                           arg("color_map").ann(color_map_t | nb::none()) = nb::none(),
                           arg("padding_char").ann(str_t) = nb::str("=")},
                .returns = nb::none()},
               captures(g, cell), [](Args &a, const GlobalsRef & g, nb::handle cell) -> nb::object {
                   nb::handle self = a[0];
                   // Only name and color_map go to BaseEventHandler, which handles their None
                   // defaults. padding_char is just stored.
                   call_super(cell, self, interned("__init__"), {a[1], a[2]});
                   self.attr("padding_char") = a[3];
                   // With highlight=False, rich's automatic highlighting does not recolour numbers
                   // or quoted spans inside event text.
                   self.attr(g->console) = (*g)[g->console_class](nb::arg("highlight") = false);
                   return nb::none();
               });

    cls.async_method({.name = "emit",
                      .doc = "Prints the event in the form its type calls for.",
                      .params = {arg("self"), arg("event").ann(m.attr("Event"))},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return emit(g, std::move(a)); });

    // typing.Any is used as the value type in the activity annotation.
    nb::object any = import_from("typing", "Any");
    cls.method({.name = "_print_activity",
                .doc = "Prints an activity block: a line end, the ACTIVITY panel and one line per entry.",
                .params = {arg("self"), arg("activity").ann(type_object(&PyDict_Type)[nb::make_tuple(str_t, any)])},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   print_activity(*g, a[0], a[1]);
                   return nb::none();
               });

    cls.method({.name = "_print_start_end",
                .doc = "Prints the separator panel of the start or the end of a block.",
                .params = {arg("self"), arg("event_type").ann(str_t)},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::handle self = a[0];
                   // The colour is looked up from the event type string, the same value that
                   // titles the panel.
                   nb::object color = self.attr(g->get_rich_color)(a[1]);
                   print_panel(*g, self, self.attr(g->create_separator_panel)(a[1], color));
                   return nb::none();
               });

    cls.method({.name = "_create_separator_panel",
                .doc = "Returns a fitted panel titled with the upper-cased value, bold in the given colour.",
                .params = {arg("self"), arg("value").ann(str_t), arg("color").ann(str_t)},
                .returns = m.attr("Panel")},
               captures(g), [](Args &a, const GlobalsRef & g) { return separator_panel(*g, a[0], a[1], a[2]); });
    // The built class becomes the module's PrintEventHandler.
    return cls.build();
}

}  // namespace

// The imports run before the state and the class are made, because building the class reads
// m.attr("BaseEventHandler") and m.attr("Event").
void exec_event_handler_print_event_handler(nb::module_ &m) {
    m.doc() = "Defines the event handler that prints events in a form for people to read.";
    from_import(m, "rich.console", {"Console"});
    from_import(m, "rich.panel", {"Panel"});
    from_import(m, "rich.style", {"Style"});
    from_import(m, "rich.text", {"Text"});
    from_import(m, "vexa_core.constants", {"EventType", "EventTypeSuffix"});
    from_import(m, "vexa_core.event.handler.event_handler", {"BaseEventHandler"});
    from_import(m, "vexa_core.schema", {"Event"});
    auto g = make_state<Globals>(m);
    m.attr("PrintEventHandler") = make_print_event_handler(m, g);
}
