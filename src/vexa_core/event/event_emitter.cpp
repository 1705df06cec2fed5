// vexa_core.event.event_emitter: the emitter that carries events through hooks to handlers
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

// Names read through g[...] are looked up in this module's namespace when a call runs. The rest
// are attribute or keyword names used on the objects passed in.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object event_level = interned("EventLevel"), validate_enum = interned("validate_enum");
    nb::object console_handler = interned("ConsoleEventHandler"), print_handler = interned("PrintEventHandler");
    nb::object stream_handler = interned("StreamEventHandler");
    nb::object handlers = interned("handlers"), severity = interned("severity"), hooks = interned("hooks");
    nb::object event_level_kw = interned("event_level"), level = interned("level"), name = interned("name");
    nb::object emit = interned("emit"), close = interned("close"), stream = interned("stream");
};
using GlobalsRef = State<const Globals>;

// ---- EventEmitter ----

const char *const event_emitter_doc =
    "Dispatches events from running components to event handlers.\n"
    "\n"
    "Events below the emitter's level are dropped; the others pass through the hooks in order and are then\n"
    "delivered to each handler that is not disabled for the call, one handler after another.\n"
    "\n"
    "Attributes:\n"
    "    handlers (list[BaseEventHandler]): The handlers that receive the events.\n"
    "    severity (EventLevel): The minimum level of the events that are delivered.\n"
    "    hooks (list[BaseEventHook]): The hooks applied to every delivered event, in order.";

nb::object init_emitter(const Globals &g, Args &a) {
    nb::handle self = a[0], handlers = a[1], level = a[2], hooks = a[3];
    // Any falsy handlers value, such as an empty list or None, raises ValueError before any
    // attribute is set.
    if (!is_true(handlers)) raise(PyExc_ValueError, "The event handlers can not be empty.");
    // The result is discarded. The call is there only to raise when the level is not an
    // EventLevel.
    g[g.validate_enum](g[g.event_level], level);
    self.attr(g.handlers) = handlers;
    self.attr(g.severity) = level;
    // None and an empty list both become a new empty list for this instance. A non-empty list is
    // stored as passed, so hooks the caller appends to it later take part in emit.
    self.attr(g.hooks) = is_true(hooks) ? nb::borrow(hooks) : nb::object(nb::list());
    return nb::none();
}

/// `cls(handlers=[handler], event_level=..., hooks=...)`: the factories build through the class they
/// are called on, so a subclass gets an instance of itself.
nb::object emitter_around(const Globals &g, nb::handle cls, nb::handle handler, nb::handle level, nb::handle hooks) {
    // Wrapping the one handler in a new list keeps the handlers argument non-empty, so __init__
    // accepts it.
    nb::list handlers;
    handlers.append(handler);
    nb::dict keywords;
    keywords[g.handlers] = handlers;
    keywords[g.event_level_kw] = level;
    keywords[g.hooks] = hooks;
    // The call goes through cls with keywords only. A subclass that overrides __init__ must
    // therefore accept handlers, event_level and hooks by those names.
    return call_with(cls, nb::tuple(), keywords);
}

/// Calls `emit(event)` on the next handler whose name is not disabled, returning its awaitable; null once
/// the handlers are exhausted.
nb::object emit_to_next(const Globals &g, nb::handle handlers, nb::handle disabled, nb::handle event) {
    // The iterator is shared across calls. A disabled handler is consumed here, and the next call
    // resumes after the handler this one returned.
    while (PyObject *raw = PyIter_Next(handlers.ptr())) {
        nb::object handler = nb::steal(raw);
        nb::object name = handler.attr(g.name);
        // An invalid disabled handle means nothing was disabled. Otherwise the handler's name is
        // tested against the set of disabled names.
        if (disabled.is_valid() && contains(disabled, name)) continue;
        // The handler's emit is only called here. The awaitable it returns is awaited by the
        // caller before the next handler is asked for.
        return handler.attr(g.emit)(event);
    }
    // PyIter_Next returns null both at the end and on error. A pending error tells the two apart,
    // and a failing iteration is raised rather than read as the end.
    if (PyErr_Occurred()) raise_pending();
    return nb::object();
}

/// One event through the level filter, the hooks and the handlers. Every step is awaited before the
/// next, and nothing is caught: an error of a hook or handler leaves emit and the rest are not run.
/// What the steps await is held by the awaiter alone, and what lives across them is a Local.
Task emit(GlobalsRef g, Args a) {
    nb::handle self = a[0];
    Local<nb::object> event{nb::borrow(a[1])};
    {
        nb::object level = event.attr(g->level);
        nb::object severity = self.attr(g->severity);
        // An event whose level is lower returns None at once, and no hook or handler runs. An
        // equal level passes. A failed comparison raises through check.
        if (check(PyObject_RichCompareBool(level.ptr(), severity.ptr(), Py_LT))) co_return nb::none();
    }
    // The live lists are iterated, as a `for` loop over the attribute would, so hooks and handlers
    // added meanwhile take part.
    Local<nb::object> hooks{steal(PyObject_GetIter(self.attr(g->hooks).ptr()))};
    while (PyObject *raw = PyIter_Next(hooks.ptr())) {
        nb::object call;
        {
            nb::object hook = nb::steal(raw);
            // Each hook is called with the current event, so every hook sees the result of the one
            // before it. The hook object is released before the await.
            call = steal(PyObject_CallOneArg(hook.ptr(), event.ptr()));
        }
        // Whatever the hook's awaitable yields becomes the event for the following hooks and for
        // every handler.
        event = co_await std::move(call);
    }
    // This is the same end-or-error distinction as in emit_to_next, here for the hooks iterator.
    if (PyErr_Occurred()) raise_pending();
    // No names disabled (the usual call): an empty set matches nothing, so none is made.
    Local<nb::object> disabled;
    // The names are copied into a set for membership tests, and duplicate names collapse into one.
    if (is_true(a[2])) disabled = steal(PySet_New(a[2].ptr()));
    Local<nb::object> handlers{steal(PyObject_GetIter(self.attr(g->handlers).ptr()))};
    while (true) {
        // Each round fetches one handler's awaitable and awaits it before fetching the next. The
        // handlers therefore run strictly one after another, in list order.
        nb::object pending = emit_to_next(*g, handlers, disabled, event);
        if (!pending.is_valid()) break;
        co_await std::move(pending);
    }
    co_return nb::none();
}

/// `handler.close()` of the next handler: its awaitable, or null once the handlers are exhausted.
nb::object close_next(const Globals &g, nb::handle handlers) {
    // A null result is either the end of the handlers or an iteration error. The check below
    // separates them.
    nb::object handler = nb::steal(PyIter_Next(handlers.ptr()));
    if (!handler.is_valid()) {
        if (PyErr_Occurred()) raise_pending();
        return nb::object();
    }
    return handler.attr(g.close)();
}

// Awaits close() on every handler in list order, with no level filter and no way to skip a
// handler. An error from one close leaves the later handlers unclosed.
Task close(GlobalsRef g, Args a) {
    Local<nb::object> handlers{steal(PyObject_GetIter(a[0].attr(g->handlers).ptr()))};
    while (true) {
        nb::object pending = close_next(*g, handlers);
        if (!pending.is_valid()) break;
        co_await std::move(pending);
    }
    co_return nb::none();
}

nb::object stream(const Globals &g, nb::handle self) {
    nb::object stream_class = g[g.stream_handler];
    nb::list found;
    for (nb::handle handler : self.attr(g.handlers))
        if (check(PyObject_IsInstance(handler.ptr(), stream_class.ptr()))) found.append(handler);
    // Zero handlers, or two or more, raise. With two stream handlers the message ends "Found 2
    // instances."
    if (nb::len(found) != 1)
        raise_format(PyExc_ValueError, "The event emitter must have exactly one stream handler. Found %zd instances.",
                     (Py_ssize_t) nb::len(found));
    // The handler's stream() result is returned as it is, without being awaited or iterated here.
    return nb::object(found[0]).attr(g.stream)();
}

nb::object make_event_emitter(const nb::module_ &m, const GlobalsRef &g) {
    ClassBuilder cls("EventEmitter", nb::make_tuple(type_object(&PyBaseObject_Type)), event_emitter_doc);
    nb::object str_t = type_object(&PyUnicode_Type), float_t = type_object(&PyFloat_Type);
    nb::object list_t = type_object(&PyList_Type);
    // The annotation dict[str, str] is built by subscripting the dict type with a tuple of two str
    // types.
    nb::object color_map_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, str_t)];
    // The default level INFO and the annotation types are read from the module at build time.
    // EventLevel must therefore already be imported.
    nb::object level_t = m.attr("EventLevel"), info = level_t.attr("INFO");
    // The annotation is list[BaseEventHook] | None, matching hooks being optional.
    nb::object hooks_t = list_t[m.attr("BaseEventHook")] | nb::none();
    nb::object classmethod = type_object(&PyClassMethod_Type);

    // Parameter defaults are INFO for the level and None for hooks, mirroring the factories below.
    cls.method({.name = "__init__",
                .doc = "Creates an emitter.\n\n"
                       "Args:\n"
                       "    handlers (list[BaseEventHandler]): The handlers that receive the events.\n"
                       "    event_level (EventLevel, optional): The minimum level of delivered events. Defaults to\n"
                       "        EventLevel.INFO.\n"
                       "    hooks (list[BaseEventHook] | None, optional): The hooks applied to every delivered\n"
                       "        event. Defaults to None.\n\n"
                       "Raises:\n"
                       "    ValueError: If no handler is given or the level is not an EventLevel.",
                .params = {arg("self"), arg("handlers").ann(list_t[m.attr("BaseEventHandler")]),
                           arg("event_level").ann(level_t) = info, arg("hooks").ann(hooks_t) = nb::none()},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return init_emitter(*g, a); });

    cls.method({.name = "with_console_handler",
                .doc = "Creates an emitter with one ConsoleEventHandler.",
                .params = {arg("cls"), arg("event_level").ann(level_t) = info, arg("hooks").ann(hooks_t) = nb::none(),
                           kwonly("name").ann(str_t | nb::none()) = nb::none(),
                           kwonly("color_map").ann(color_map_t | nb::none()) = nb::none()},
                .returns = nb::str("EventEmitter")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   // The keyword-only name and color_map sit at a[3] and a[4], after cls,
                   // event_level and hooks.
                   nb::object handler = (*g)[g->console_handler](nb::arg("name") = a[3], nb::arg("color_map") = a[4]);
                   return emitter_around(*g, a[0], handler, a[1], a[2]);
               });
    // Applied after the method is added, so the first argument a[0] is the class the factory was
    // called on.
    cls.decorate("with_console_handler", classmethod);

    cls.method({.name = "with_print_handler",
                .doc = "Creates an emitter with one PrintEventHandler.",
                .params = {arg("cls"), arg("event_level").ann(level_t) = info, arg("hooks").ann(hooks_t) = nb::none(),
                           kwonly("name").ann(str_t | nb::none()) = nb::none(),
                           kwonly("color_map").ann(color_map_t | nb::none()) = nb::none(),
                           kwonly("padding_char").ann(str_t) = nb::str("=")},
                .returns = nb::str("EventEmitter")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   // padding_char at a[5] is passed on to PrintEventHandler with a default of "=".
                   nb::object handler = (*g)[g->print_handler](nb::arg("name") = a[3], nb::arg("color_map") = a[4],
                                                               nb::arg("padding_char") = a[5]);
                   return emitter_around(*g, a[0], handler, a[1], a[2]);
               });
    cls.decorate("with_print_handler", classmethod);

    cls.method({.name = "with_stream_handler",
                .doc = "Creates an emitter with one StreamEventHandler, whose texts stream() hands out.",
                .params = {arg("cls"), arg("event_level").ann(level_t) = info, arg("hooks").ann(hooks_t) = nb::none(),
                           kwonly("name").ann(str_t | nb::none()) = nb::none(),
                           kwonly("stream_delay").ann(float_t) = nb::float_(0.0)},
                .returns = nb::str("EventEmitter")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   // stream_delay defaults to 0.0 and is forwarded by keyword to
                   // StreamEventHandler.
                   nb::object handler =
                       (*g)[g->stream_handler](nb::arg("name") = a[3], nb::arg("stream_delay") = a[4]);
                   return emitter_around(*g, a[0], handler, a[1], a[2]);
               });
    cls.decorate("with_stream_handler", classmethod);

    // Registered as async, so calling emit returns an awaitable and nothing runs until it is
    // awaited.
    cls.async_method({.name = "emit",
                      .doc = "Delivers an event.\n\n"
                             "Drops it when its level is below the emitter's; otherwise awaits each hook in order,\n"
                             "each result replacing the event, then each handler whose name is not disabled.\n\n"
                             "Args:\n"
                             "    event (Event): The event.\n"
                             "    disabled_handlers (list[str] | None, optional): Names of the handlers to skip\n"
                             "        for this event. Defaults to None.",
                      .params = {arg("self"), arg("event").ann(m.attr("Event")),
                                 arg("disabled_handlers").ann(list_t[str_t] | nb::none()) = nb::none()},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return emit(g, std::move(a)); });

    cls.async_method({.name = "close", .doc = "Closes every handler, in order.", .params = {arg("self")},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return close(g, std::move(a)); });

    // A plain method, not async, so it hands back the generator itself for the caller to iterate
    // with async for.
    cls.method({.name = "stream",
                .doc = "Returns the asynchronous generator of event texts of the emitter's one stream handler.\n\n"
                       "Raises:\n"
                       "    ValueError: If the emitter does not have exactly one StreamEventHandler.",
                .params = {arg("self")},
                .returns = m.attr("AsyncGenerator")},
               captures(g), [](Args &a, const GlobalsRef & g) { return stream(*g, a[0]); });
    return cls.build();
}

}  // namespace

// Every name imported here must exist before the class is built. make_event_emitter reads
// EventLevel, BaseEventHook, BaseEventHandler, Event and AsyncGenerator from the module.
void exec_event_event_emitter(nb::module_ &m) {
    m.doc() = "Defines the event emitter.";
    m.attr("AsyncGenerator") = import_from("typing", "AsyncGenerator");
    from_import(m, "vexa_core.constants", {"EventLevel"});
    from_import(m, "vexa_core.event.handler", {"ConsoleEventHandler", "PrintEventHandler", "StreamEventHandler"});
    from_import(m, "vexa_core.event.handler.event_handler", {"BaseEventHandler"});
    from_import(m, "vexa_core.event.hook.event_hook", {"BaseEventHook"});
    from_import(m, "vexa_core.schema", {"Event"});
    from_import(m, "vexa_core.utils", {"validate_enum"});
    // The state is made after the imports, so its module-namespace lookups find the imported
    // names.
    auto g = make_state<Globals>(m);
    m.attr("EventEmitter") = make_event_emitter(m, g);
}
