// vexa_core.event.handler.console_event_handler: prints every event as one line of coloured JSON
#include <memory>

#include "runtime/runtime.h"
#include "vexa_core/logging.h"

using namespace vx;

namespace {

struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object console_class = interned("Console"), text_class = interned("Text");
    nb::object get_rich_color = interned("_get_rich_color"), get_repr_event = interned("_get_repr_event");
    nb::object type = interned("type"), model_dump_json = interned("model_dump_json");
    nb::object console = interned("console"), print = interned("print"), encoding = interned("encoding");
    nb::object style = interned("style"), soft_wrap = interned("soft_wrap"), logger = interned("_logger");
    // The namespace of vexa_core.logging, where its write step remembers the streams that broke.
    nb::object logging_globals = module_dict(import("vexa_core.logging"));

    template <class V>
    void visit(V &&v) {
        ModuleGlobals::visit(v);
        v(logging_globals);
    }
};
using GlobalsRef = State<const Globals>;

// ---- ConsoleEventHandler ----

const char *const console_event_handler_doc =
    "Event handler that prints each event's JSON text to the console, in the colour of its type.\n"
    "\n"
    "Attributes:\n"
    "    name (str): The name of the handler. Defaults to the class name.\n"
    "    color_map (dict[str, str]): The rich colour of each event type.\n"
    "    console (Console): The rich console the events are printed to.";

/// Prints one event. The JSON text goes to the console as a styled Text rather than markup, so
/// brackets and emoji codes in event values print as written and can neither restyle the output nor
/// fail the print; the controls that JSON leaves raw are written as its escapes, so a value never drives
/// the terminal, and so is what a stream of another encoding than UTF-8 might not hold, so that the line
/// reads back as the same value; soft wrapping keeps one event on one line at any console width, so a
/// reader of piped output gets one JSON document per line.
void print_event(const Globals &g, nb::handle self, nb::handle event) {
    nb::object color = steal(PyObject_Str(self.attr(g.get_rich_color)(event.attr(g.type)).ptr()));
    nb::object shown = self.attr(g.get_repr_event)(event);
    nb::object json_text =
        terminal::json_text(shown.attr(g.model_dump_json)(), self.attr(g.console).attr(g.encoding));
    nb::dict text_keywords;
    text_keywords[g.style] = color;
    nb::object text = call_with(g[g.text_class], nb::make_tuple(json_text), text_keywords);
    nb::dict print_keywords;
    print_keywords[g.soft_wrap] = nb::bool_(true);
    call_with(self.attr(g.console).attr(g.print), nb::make_tuple(text), print_keywords);
}

Task emit(GlobalsRef g, Args a) {
    nb::handle self = a[0], event = a[1];
    // A failed write (the reader of stdout gone, a full disk) costs this event's line, never the run; a
    // stream that broke is reported for the first event it costs, and the events after go unsaid.
    nb::object failed_write = terminal::print_through(g->logging_globals, self.attr(g->console),
                                                      terminal::Reporter::event_handlers,
                                                      [&] { print_event(*g, self, event); });
    if (failed_write.is_valid())
        log_warning(self.attr(g->logger), LogMessage("Could not print the event: %r", nb::make_tuple(failed_write)));
    co_return nb::none();
}

nb::object make_console_event_handler(const nb::module_ &m, const GlobalsRef &g) {
    ClassBuilder cls("ConsoleEventHandler", nb::make_tuple(m.attr("BaseEventHandler")), console_event_handler_doc);
    nb::object cell = cls.class_cell();
    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object color_map_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, str_t)];

    cls.method({.name = "__init__",
                .doc = "Creates the handler and its console.\n\n"
                       "Args:\n"
                       "    name (str | None, optional): The handler's name. Defaults to None (the class name).\n"
                       "    color_map (dict[str, str] | None, optional): The colour of each event type. Defaults\n"
                       "        to None (DEFAULT_COLOR_MAP).",
                .params = {arg("self"), arg("name").ann(str_t | nb::none()) = nb::none(),
                           arg("color_map").ann(color_map_t | nb::none()) = nb::none()},
                .returns = nb::none()},
               captures(g, cell), [](Args &a, const GlobalsRef & g, nb::handle cell) -> nb::object {
                   nb::handle self = a[0];
                   call_super(cell, self, interned("__init__"), {a[1], a[2]});
                   self.attr(g->console) = (*g)[g->console_class](nb::arg("highlight") = false);
                   return nb::none();
               });

    cls.async_method({.name = "emit",
                      .doc = "Prints the event's JSON text in the colour of its type.",
                      .params = {arg("self"), arg("event").ann(m.attr("Event"))},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return emit(g, std::move(a)); });
    return cls.build();
}

}  // namespace

void exec_event_handler_console_event_handler(nb::module_ &m) {
    m.doc() = "Defines the event handler that prints events as JSON to the console.";
    from_import(m, "rich.console", {"Console"});
    from_import(m, "rich.text", {"Text"});
    from_import(m, "vexa_core.event.handler.event_handler", {"BaseEventHandler"});
    from_import(m, "vexa_core.schema", {"Event"});
    auto g = make_state<Globals>(m);
    m.attr("ConsoleEventHandler") = make_console_event_handler(m, g);
}
