// vexa_core.event.hook.json_stringify_event_hook: turns dictionary event values into JSON text
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

// Holds the interned names that stringify uses. json is read from the module's globals at each
// call, so the module attribute set in the exec function is the one used.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object json = interned("json"), dumps = interned("dumps"), value = interned("value");
};
using GlobalsRef = std::shared_ptr<const Globals>;

/// Replaces a dictionary value by its JSON text, in place: the record does not validate assignments,
/// so its value type stays JSON.
Task stringify(GlobalsRef g, Args a) {
    // a[0] is self; the event is the second argument.
    nb::handle event = a[1];
    nb::object value = event.attr(g->value);
    // PyDict_Check accepts dict subclasses too. Any other value passes unchanged, lists and
    // strings included.
    if (PyDict_Check(value.ptr())) {
        // json.dumps runs with its defaults. A value it cannot serialise raises out of the hook,
        // and the event keeps its dictionary.
        nb::object text = (*g)[g->json].attr(g->dumps)(value);
        // The event itself is changed, so any other holder of the same event object sees the text
        // as well.
        check(PyObject_SetAttr(event.ptr(), g->value.ptr(), text.ptr()));
    }
    // The same event is always returned, changed or not, as the base hook's contract allows.
    co_return nb::borrow(event);
}

}  // namespace

void exec_event_hook_json_stringify_event_hook(nb::module_ &m) {
    m.doc() = "Defines the event hook that turns dictionary values into JSON text.";
    m.attr("json") = import("json");
    from_import(m, "vexa_core.event.hook.event_hook", {"BaseEventHook"});
    from_import(m, "vexa_core.schema", {"Event"});
    // Built after the imports, so the module globals that stringify reads already exist when a
    // hook first runs.
    auto g = std::make_shared<Globals>(m);

    ClassBuilder cls("JSONStringifyEventHook", nb::make_tuple(m.attr("BaseEventHook")),
                     "Event hook that replaces a dictionary value by its JSON text, so handlers receive text.");
    nb::object event_t = m.attr("Event");
    cls.async_method({.name = "__call__",
                      .doc = "Turns a dictionary value into JSON text in place and returns the same event.",
                      .params = {arg("self"), arg("event").ann(event_t)},
                      .returns = event_t},
                     [g](Args a) { return stringify(g, std::move(a)); });
    m.attr("JSONStringifyEventHook") = cls.build();
}
