// vexa_core.event: the event package surface
#include "runtime/runtime.h"

using namespace vx;

void exec_event(nb::module_ &m) {
    m.doc() = "Event emission: the emitter, its handlers and hooks, and the messenger component.";
    // EventEmitter first: the messenger module takes it from this package while the package loads.
    from_import(m, "vexa_core.event.event_emitter", {"EventEmitter"});
    from_import(m, "vexa_core.event.messenger", {"Messenger"});
    set_all(m, {"EventEmitter", "Messenger"});
}
