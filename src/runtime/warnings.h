// runtime/warnings.h: warnings attributed to the caller's line
#pragma once
#include "runtime/errors.h"

namespace vx {

/// Issues a warning like `warnings.warn(message, category, stacklevel)` would from Python code that
/// called into C++: level 1 is the innermost Python frame. Frames of the import machinery are skipped,
/// so a warning raised while a module body runs lands on the importing line.
void warn(PyObject *category, nb::handle message, int stacklevel = 1);
void warn(PyObject *category, const char *message, int stacklevel = 1);

}  // namespace vx
