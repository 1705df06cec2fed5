// runtime/runtime.cpp: one-time creation of the runtime's native types
#include "runtime/runtime.h"

namespace vx {

void init_runtime(nb::module_ &root) {
    init_functions(root);
    init_coroutines(root);
    init_states(root);
}

}  // namespace vx
