// runtime/runtime.h: the bridge between C++ and the interpreter, in one include
#pragma once
#include "runtime/classes.h"
#include "runtime/context.h"
#include "runtime/coro.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/globals.h"
#include "runtime/locks.h"
#include "runtime/log.h"
#include "runtime/modules.h"
#include "runtime/warnings.h"

namespace vx {
/// Creates the runtime's native types. Called once from the extension's init.
void init_runtime(nb::module_ &root);
}  // namespace vx
