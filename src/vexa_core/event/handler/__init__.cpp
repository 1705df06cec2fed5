// vexa_core.event.handler: the handler package surface
#include "runtime/runtime.h"

using namespace vx;

// Re-exports the three concrete handlers from their own modules and names only those three in
// __all__. BaseEventHandler is not imported into this package.
void exec_event_handler(nb::module_ &m) {
    m.doc() = "Defines the event handlers used throughout the Gen AI applications.";
    from_import(m, "vexa_core.event.handler.console_event_handler", {"ConsoleEventHandler"});
    from_import(m, "vexa_core.event.handler.print_event_handler", {"PrintEventHandler"});
    from_import(m, "vexa_core.event.handler.stream_event_handler", {"StreamEventHandler"});
    set_all(m, {"ConsoleEventHandler", "PrintEventHandler", "StreamEventHandler"});
}
