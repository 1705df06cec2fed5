// vexa_core.event.hook.event_hook: the base of the hooks that rewrite events before delivery
#include "runtime/runtime.h"

using namespace vx;

// Sets up the module: it imports ABC and abstractmethod and builds BaseEventHook on ABC, so the
// abstract marker on __call__ takes effect.
void exec_event_hook_event_hook(nb::module_ &m) {
    m.doc() = "Defines the base class of the event hooks.";
    from_import(m, "abc", {"ABC", "abstractmethod"});
    from_import(m, "vexa_core.schema", {"Event"});

    ClassBuilder cls("BaseEventHook", nb::make_tuple(m.attr("ABC")),
                     "Base class of the event hooks, which an emitter awaits with each event before its handlers\n"
                     "see it; the event a hook returns is the one the emitter carries on with.");
    nb::object event_t = m.attr("Event");
    cls.async_method({.name = "__call__",
                      .doc = "Returns the event to pass on: the one given, changed or not, or another.",
                      .params = {arg("self"), arg("event").ann(event_t)},
                      .returns = event_t},
                     [](Args) -> Task {
                         // raise_pending throws the NotImplementedError just set, so a subclass
                         // that awaits the base __call__ through super() fails; the co_return
                         // after it is never reached.
                         PyErr_SetNone(PyExc_NotImplementedError);
                         raise_pending();
                         co_return nb::none();
                     });
    // With ABC as the base, the abstract __call__ keeps BaseEventHook from being instantiated, and
    // a subclass without its own __call__ cannot be instantiated either.
    cls.decorate("__call__", m.attr("abstractmethod"));
    m.attr("BaseEventHook") = cls.build();
}
