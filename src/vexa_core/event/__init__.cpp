// vexa_core.event: the event package surface
#include "runtime/runtime.h"

using namespace vx;

void exec_event(nb::module_ &m) {
    m.doc() = "Event emission: the emitter that carries events from components through hooks to handlers.";
    from_import(m, "vexa_core.event.event_emitter", {"EventEmitter"});
    set_all(m, {"EventEmitter"});
}
