// vexa_core.adapters: the package of adapters for external formats
#include "runtime/runtime.h"

using namespace vx;

void exec_adapters(nb::module_ &m) { m.doc() = "Adapters for external formats."; }
