// vexa_core.event.messenger: the component that emits one templated message per run
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

// Interned attribute names, plus keys of module globals (TEMPLATE_VALIDATOR_REGEX, Event,
// EventEmitter) that g[...] reads at call time rather than at build time.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object pattern = interned("TEMPLATE_VALIDATOR_REGEX"), event_class = interned("Event");
    nb::object event_emitter_class = interned("EventEmitter");
    nb::object message = interned("message"), is_template = interned("is_template");
    nb::object variable_keys = interned("variable_keys"), get_placeholder_keys = interned("_get_placeholder_keys");
    nb::object validate_variables = interned("_validate_variables"), send_message = interned("send_message");
    nb::object event_emitter = interned("event_emitter"), state_variables = interned("state_variables");
    nb::object emit_kwargs = interned("emit_kwargs"), emit = interned("emit"), value = interned("value");
    nb::object format = interned("format"), findall = interned("findall"), keys = interned("keys");
};
using GlobalsRef = State<const Globals>;

// ---- Messenger ----

const char *const messenger_doc =
    "Component that emits one custom message as an event through an event emitter.\n"
    "\n"
    "Placed between the steps of a pipeline, it reports what the pipeline is doing. A template message\n"
    "has single-brace placeholders, filled at each send from the pipeline's state variables; doubled\n"
    "braces stand for literal braces.\n"
    "\n"
    "Attributes:\n"
    "    message (str): The message, or the template when is_template is True.\n"
    "    is_template (bool): Whether the message is filled from state variables before it is sent.\n"
    "    variable_keys (list[str]): The placeholder keys of the template, in order of appearance.";

nb::object init_messenger(const Globals &g, Args &a) {
    nb::handle self = a[0], message = a[1], is_template = a[2];
    self.attr(g.message) = message;
    self.attr(g.is_template) = is_template;
    // The keys come through self, so a subclass's _get_placeholder_keys is used. For example,
    // "Step {step} of {total}" gives ["step", "total"]. A plain message gets [], so send_message
    // never formats it.
    nb::object keys = is_true(is_template) ? nb::object(self.attr(g.get_placeholder_keys)(message))
                                           : nb::object(nb::list());
    self.attr(g.variable_keys) = keys;
    return nb::none();
}

nb::object validate_variables(const Globals &g, nb::handle self, nb::handle variables) {
    // The set of keys minus the keys given. Duplicates collapse and extra variables are allowed:
    // keys ["a", "b", "a"] with {"a": 1} leave {"b"}, and the ValueError names it.
    nb::object missing = steal(PySet_New(self.attr(g.variable_keys).ptr()));
    nb::object given = steal(PySet_New(variables.attr(g.keys)().ptr()));
    missing = steal(PyNumber_Subtract(missing.ptr(), given.ptr()));
    if (is_true(missing))
        raise_format(PyExc_ValueError, "The following keys are missing in the variables: %S", missing.ptr());
    return nb::none();
}

/// The text to send: the message, filled from the state variables when it is a template. Only the
/// placeholder keys' values reach the formatting.
nb::object message_text(const Globals &g, nb::handle self, nb::handle state_variables) {
    nb::object text = self.attr(g.message);
    if (is_true(self.attr(g.is_template))) {
        // Called through self, so an overriding _validate_variables runs. It raises before any
        // lookup, so the GetItem below finds every key.
        self.attr(g.validate_variables)(state_variables);
        nb::dict selected;
        // Only the placeholder keys are passed to format, so extra state variables are ignored.
        // For example, "Hi {name}" with {"name": "Ann", "x": 1} formats as "Hi Ann". str.format
        // also turns doubled braces into single ones.
        for (nb::handle key : self.attr(g.variable_keys))
            selected[key] = steal(PyObject_GetItem(state_variables.ptr(), key.ptr()));
        return call_with(text.attr(g.format), nb::tuple(), selected);
    }
    // An empty dict counts as none here; start_send has already turned None into {}, so only a
    // non-empty dict raises.
    if (is_true(state_variables))
        raise(PyExc_ValueError, "State variables can only be provided if `is_template` is set to True.");
    return text;
}

/// `emitter.emit(Event(value=text), **emit_kwargs)`: the awaitable that sends the message.
nb::object start_send(const Globals &g, Args &a) {
    nb::handle self = a[0], emitter = a[1];
    // Both None and an empty mapping become a fresh empty dict, so message_text and emit always
    // receive a dict.
    nb::object state_variables = is_true(a[2]) ? nb::borrow(a[2]) : nb::object(nb::dict());
    nb::object emit_kwargs = is_true(a[3]) ? nb::borrow(a[3]) : nb::object(nb::dict());
    nb::object text = message_text(g, self, state_variables);
    nb::dict fields;
    fields[g.value] = text;
    // Event is looked up in the module globals at each send and built as Event(value=text).
    nb::object event = call_with(g[g.event_class], nb::tuple(), fields);
    // emit is called but not awaited here; the caller awaits the result it returns.
    return call_with_mapping(emitter.attr(g.emit), nb::make_tuple(event), emit_kwargs);
}

// Awaits the emit and discards its result, so send_message always returns None.
Task send_message(GlobalsRef g, Args a) {
    co_await start_send(*g, a);
    co_return nb::none();
}

/// `self.send_message(event_emitter, state_variables=..., emit_kwargs=...)` from the run's keywords:
/// the awaitable.
nb::object start_legacy_run(const Globals &g, Args &a) {
    nb::handle self = a[0];
    // Every argument of _run arrives as a keyword, so the emitter, state variables and emit kwargs
    // are all read from this dict.
    nb::dict kwargs = a.kw();
    // Held, as a local would hold it: the isinstance test and the reads below run Python code that may
    // take the emitter out of the keywords.
    nb::object emitter = dict_get(kwargs, g.event_emitter);
    // A missing key or a value that is not an EventEmitter both raise the same KeyError. check
    // throws if isinstance itself fails.
    if (!emitter.is_valid() || !check(PyObject_IsInstance(emitter.ptr(), g[g.event_emitter_class].ptr()))) {
        nb::object error = steal(PyObject_CallOneArg(
            PyExc_KeyError,
            nb::str("The input kwargs must include an `event_emitter` key with an EventEmitter instance.").ptr()));
        raise_object(error);
    }
    nb::dict keywords;
    // .get yields None for an absent key, which start_send then replaces by an empty dict.
    keywords[g.state_variables] = kwargs.attr("get")(g.state_variables);
    keywords[g.emit_kwargs] = kwargs.attr("get")(g.emit_kwargs);
    // Goes through self.send_message, so the main-wrapped method, or a subclass override, handles
    // the call.
    return call_with(self.attr(g.send_message), nb::make_tuple(emitter), keywords);
}

Task legacy_run(GlobalsRef g, Args a) {
    // Passes on whatever the awaited send_message call returns.
    nb::object result = co_await start_legacy_run(*g, a);
    co_return result;
}

nb::object make_messenger(const nb::module_ &m, const GlobalsRef &g) {
    ClassBuilder cls("Messenger", nb::make_tuple(m.attr("Component")), messenger_doc);
    nb::object str_t = type_object(&PyUnicode_Type), bool_t = type_object(&PyBool_Type);
    // The annotation dict[str, Any], used for both state_variables and emit_kwargs.
    nb::object variables_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, m.attr("Any"))];

    cls.method({.name = "__init__",
                .doc = "Creates a messenger.\n\n"
                       "Args:\n"
                       "    message (str): The message, or a template with single-brace placeholders.\n"
                       "    is_template (bool, optional): Whether the message is a template. Defaults to True.",
                .params = {arg("self"), arg("message").ann(str_t), arg("is_template").ann(bool_t) = nb::bool_(true)},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return init_messenger(*g, a); });

    // The older entry point takes self and keywords only; see start_legacy_run for the keys it
    // reads.
    cls.async_method({.name = "_run",
                      .doc = "Sends the message; the older keyword-only entry point.",
                      .params = {arg("self"), varkw().ann(m.attr("Any"))},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return legacy_run(g, std::move(a)); });

    cls.async_method({.name = "send_message",
                      .doc = "Emits the message as one event.\n\n"
                             "Args:\n"
                             "    event_emitter (EventEmitter): The emitter the event is emitted through.\n"
                             "    state_variables (dict[str, Any] | None, optional): The values of the template's\n"
                             "        placeholders. Defaults to None.\n"
                             "    emit_kwargs (dict[str, Any] | None, optional): Keyword arguments of the emitter's\n"
                             "        emit. Defaults to None.\n\n"
                             "Raises:\n"
                             "    ValueError: If a placeholder has no value, or state variables are given for a\n"
                             "        message that is not a template.",
                      .params = {arg("self"), arg("event_emitter").ann(m.attr("EventEmitter")),
                                 arg("state_variables").ann(variables_t | nb::none()) = nb::none(),
                                 arg("emit_kwargs").ann(variables_t | nb::none()) = nb::none()},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return send_message(g, std::move(a)); });
    // The wrapping happens before the class is built, so the class attribute send_message is
    // main's result.
    cls.decorate("send_message", m.attr("main"));

    cls.method({.name = "_get_placeholder_keys",
                .doc = "Returns the placeholder keys of a template, in order of appearance, repeats included.",
                .params = {arg("template").ann(str_t)},
                .returns = type_object(&PyList_Type)[str_t]},
               captures(g), [](Args &a, const GlobalsRef & g) { return nb::object((*g)[g->pattern].attr(g->findall)(a[0])); });
    // The staticmethod wrapper stops self.attr(...) from passing self as the template.
    cls.decorate("_get_placeholder_keys", type_object(&PyStaticMethod_Type));

    cls.method({.name = "_validate_variables",
                .doc = "Raises ValueError naming the placeholder keys that the variables lack.",
                .params = {arg("self"), arg("variables").ann(variables_t)},
                .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) { return validate_variables(*g, a[0], a[1]); });
    return cls.build();
}

}  // namespace

void exec_event_messenger(nb::module_ &m) {
    m.doc() = "Defines the component that emits messages as events.";
    m.attr("re") = import("re");
    m.attr("Any") = import_from("typing", "Any");
    from_import(m, "vexa_core.event", {"EventEmitter"});
    from_import(m, "vexa_core.schema", {"Component", "Event", "main"});
    auto g = make_state<Globals>(m);
    // Compiled after make_state: Globals holds only the name, and the pattern is read from the
    // module at each call.
    m.attr("TEMPLATE_VALIDATOR_REGEX") = m.attr("re").attr("compile")(R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))");  // lint-ignore
    m.attr("Messenger") = make_messenger(m, g);
}
