// vexa_core.event.hook: the hook package surface
#include "runtime/runtime.h"

using namespace vx;

// Re-exports JSONStringifyEventHook from its submodule and sets __all__ to that single name, which
// limits star imports to it.
void exec_event_hook(nb::module_ &m) {
    m.doc() = "Defines the event hooks module used throughout the Gen AI applications.";
    from_import(m, "vexa_core.event.hook.json_stringify_event_hook", {"JSONStringifyEventHook"});
    set_all(m, {"JSONStringifyEventHook"});
}
