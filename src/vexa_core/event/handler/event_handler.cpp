// vexa_core.event.handler.event_handler: the handler base, its colour map and the representation copy
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace and the names its handlers look up at call time, so a patched colour map,
/// default colour or suffix enumeration is seen.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    // These are read from the module namespace at call time. A patched DEFAULT_COLOR or
    // EventTypeSuffix is seen by handlers already built.
    nb::object default_color = interned("DEFAULT_COLOR"), default_color_map = interned("DEFAULT_COLOR_MAP");
    nb::object suffixes = interned("EventTypeSuffix"), logger_manager = interned("LoggerManager");
    nb::object removesuffix = interned("removesuffix"), get = interned("get"), lower = interned("lower");
    nb::object name = interned("name"), color_map = interned("color_map"), value = interned("value");
    nb::object type = interned("type"), value_type = interned("value_type");
    nb::object model_copy = interned("model_copy"), deep = interned("deep");
};
using GlobalsRef = State<const Globals>;

// ---- BaseEventHandler ----

const char *const base_event_handler_doc =
    "Base class of the event handlers, which deliver emitted events to an output channel.\n"
    "\n"
    "Attributes:\n"
    "    name (str): The name of the handler, by which an emitter can disable it for one event.\n"
    "        Defaults to the handler's class name.\n"
    "    color_map (dict[str, str]): The rich colour of each event type. Defaults to DEFAULT_COLOR_MAP.";

nb::object init_handler(const Globals &g, Args &a) {
    nb::handle self = a[0], name = a[1], color_map = a[2];
    // A falsy name, None or "", becomes the instance's class name, so a ConsoleEventHandler with
    // no name is called "ConsoleEventHandler".
    nb::object own_name = is_true(name) ? nb::borrow(name) : nb::object(type_of(self).attr("__name__"));
    check(PyObject_SetAttr(self.ptr(), g.name.ptr(), own_name.ptr()));
    // A falsy map, None or an empty dict, is replaced by DEFAULT_COLOR_MAP as it stands when the
    // handler is constructed.
    nb::object map = is_true(color_map) ? nb::borrow(color_map) : g[g.default_color_map];
    check(PyObject_SetAttr(self.ptr(), g.color_map.ptr(), map.ptr()));
    // This runs after name is set, because the logger is fetched by reading self.name back.
    self.attr("_logger") = g[g.logger_manager]().attr("get_logger")(self.attr(g.name));
    return nb::none();
}

/// The colour of an event type: the type less one "_start" and then one "_end" suffix, looked up in
/// the handler's colour map.
nb::object rich_color(const Globals &g, nb::handle self, nb::handle value) {
    nb::object stripped = nb::borrow(value);
    // Suffixes are stripped in EventTypeSuffix order, "_start" then "_end". Each removesuffix
    // removes at most one occurrence, so "thinking_start" gives "thinking" and "thinking" stays
    // "thinking".
    for (nb::handle suffix : g[g.suffixes]) {
        PyObject *args[] = {stripped.ptr(), suffix.ptr()};
        stripped = steal(PyObject_VectorcallMethod(g.removesuffix.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   nullptr));
    }
    nb::object map = self.attr(g.color_map);
    nb::object fallback = g[g.default_color];
    PyObject *args[] = {map.ptr(), stripped.ptr(), fallback.ptr()};
    // The colour is color_map.get(stripped, DEFAULT_COLOR). "response_end" strips to "response",
    // which has no default entry, so it yields "white".
    return steal(PyObject_VectorcallMethod(g.get.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// A deep copy of the event in which a bytes value is replaced by a marker text naming the event's
/// type and value type; printing handlers render it instead of the event they were given.
nb::object repr_event(const Globals &g, nb::handle event) {
    nb::dict keywords;
    keywords[g.deep] = nb::bool_(true);
    // The deep copy leaves the given event's bytes value untouched for any other handler that
    // receives it.
    nb::object copy = call_with(event.attr(g.model_copy), nb::tuple(), keywords);
    nb::object value = copy.attr(g.value);
    // Only a bytes value, including a bytes subclass, is replaced. Any other value type stays in
    // the copy as it was.
    if (PyBytes_Check(value.ptr())) {
        nb::object type = event.attr(g.type).attr(g.lower)();
        nb::object value_type = event.attr(g.value_type).attr(g.lower)();
        // The marker uses the lower-cased type and value type of the original event. Type
        // "response" with value type "audio" gives "bytes:<response_audio>" followed by a newline.
        nb::object marker = steal(PyUnicode_FromFormat("bytes:<%S_%S>\n", type.ptr(), value_type.ptr()));
        check(PyObject_SetAttr(copy.ptr(), g.value.ptr(), marker.ptr()));
    }
    return copy;
}

nb::object make_base_event_handler(const nb::module_ &m, const GlobalsRef &g) {
    // With ABC as the base and emit marked abstract below, a subclass that does not define emit
    // cannot be instantiated.
    ClassBuilder cls("BaseEventHandler", nb::make_tuple(m.attr("ABC")), base_event_handler_doc);
    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object color_map_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, str_t)];
    nb::object event_t = m.attr("Event");

    cls.method({.name = "__init__",
                .doc = "Names the handler and chooses its colour map.\n\n"
                       "Args:\n"
                       "    name (str | None, optional): The handler's name. Defaults to None, which names the\n"
                       "        handler after its class.\n"
                       "    color_map (dict[str, str] | None, optional): The colour of each event type. Defaults\n"
                       "        to None, which uses DEFAULT_COLOR_MAP.",
                .params = {arg("self"), arg("name").ann(str_t | nb::none()) = nb::none(),
                           arg("color_map").ann(color_map_t | nb::none()) = nb::none()},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return init_handler(*g, a); });

    cls.async_method({.name = "emit",
                      .doc = "Delivers one event to the handler's output channel.",
                      .params = {arg("self"), arg("event").ann(event_t)},
                      .returns = nb::none()},
                     [](Args) -> Task {
                         // The error is raised only when the returned coroutine is awaited, not
                         // when emit is called.
                         PyErr_SetNone(PyExc_NotImplementedError);
                         raise_pending();
                         co_return nb::none();
                     });
    cls.decorate("emit", m.attr("abstractmethod"));

    // The default close finishes at once, so the emitter's close can await it on any handler.
    cls.async_method({.name = "close",
                      .doc = "Releases what the handler holds. The base handler holds nothing.",
                      .params = {arg("self")},
                      .returns = nb::none()},
                     [](Args) -> Task { co_return nb::none(); });

    cls.method({.name = "_get_rich_color",
                .doc = "Returns the colour of an event type; block start and end types take their base type's.",
                .params = {arg("self"), arg("value").ann(str_t)},
                .returns = str_t},
               captures(g), [](Args &a, const GlobalsRef & g) { return rich_color(*g, a[0], a[1]); });

    cls.method({.name = "_get_repr_event",
                .doc = "Returns a deep copy of the event in which a bytes value is replaced by a marker text.",
                .params = {arg("self"), arg("event").ann(event_t)},
                .returns = event_t},
               captures(g), [](Args &a, const GlobalsRef & g) { return repr_event(*g, a[1]); });
    return cls.build();
}

}  // namespace

void exec_event_handler_event_handler(nb::module_ &m) {
    m.doc() = "Defines the base class of the event handlers.";
    from_import(m, "abc", {"ABC", "abstractmethod"});
    from_import(m, "vexa_core.constants", {"EventType", "EventTypeSuffix"});
    from_import(m, "vexa_core.schema", {"Event"});
    from_import(m, "vexa_core.utils", {"LoggerManager"});
    auto g = make_state<Globals>(m);

    // The keys are EventType members. RESPONSE gets no entry, so response types and their block
    // suffixes fall back to DEFAULT_COLOR.
    nb::object types = m.attr("EventType");
    nb::dict color_map;
    color_map[types.attr("ACTIVITY")] = "bright_blue";
    color_map[types.attr("CODE")] = "bright_red";
    color_map[types.attr("REFERENCE")] = "bright_green";
    color_map[types.attr("STATUS")] = "grey78";
    color_map[types.attr("THINKING")] = "bright_yellow";
    m.attr("DEFAULT_COLOR_MAP") = color_map;
    m.attr("DEFAULT_COLOR") = "white";
    // The class is built after both default names are set. Handlers read those names at
    // construction or call time, not here.
    m.attr("BaseEventHandler") = make_base_event_handler(m, g);
}
