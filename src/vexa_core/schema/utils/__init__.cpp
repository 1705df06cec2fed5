// vexa_core.schema.utils: the utilities of the schema package (main-method resolution, run analysis)
#include "runtime/runtime.h"

using namespace vx;

void exec_schema_utils(nb::module_ &m) {
    m.doc() = "Utility modules for use within the schema package.";
    from_import(m, "vexa_core.schema.utils.main_method_resolver", {"MainMethodResolver"});
    set_all(m, {"MainMethodResolver"});
}
