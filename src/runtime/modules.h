// runtime/modules.h: lazy dotted modules served from one extension by one meta-path finder
#pragma once
#include <initializer_list>
#include <span>

#include "runtime/errors.h"

namespace vx {

using ExecFunction = void (*)(nb::module_ &);

/// One dotted module of the extension: its name, its body, and whether it is a package.
struct ModuleEntry {
    const char *name;
    ExecFunction exec;
    bool is_package;
};

/// The multi-phase definition of the extension's package root `name` (what its PyInit_ returns): a
/// package with docstring `doc` whose dotted submodules are the table's entries, each loaded on first
/// import through the interpreter's import system. The root is a package, with its __path__,
/// __package__ and spec, and the importer is installed, before the root enters sys.modules.
PyObject *package_definition(const char *name, const char *doc, std::span<const ModuleEntry> table) noexcept;

/// The dotted name of the module whose body runs on this thread, or the root package's outside any
/// body: the default __module__ of what the body defines. Null when the body's module has no str name.
nb::object executing_module_name() noexcept;

/// While a module body runs because another of the extension's module bodies imported it: that
/// importing module (borrowed). Null when the import came from Python code.
nb::handle importing_module() noexcept;

/// The namespace (the __dict__) in which a function named as defined in module `name` is made, as a
/// `def`'s __globals__: that of the module whose body runs on this thread when it is that module (whichever
/// copy of it runs: a second one executed from its spec is not in sys.modules), else that of the module
/// sys.modules holds under `name`; null when there is none. Never raises and never waits for an import in
/// progress.
nb::object defining_namespace(nb::handle name) noexcept;

/// `import name` from C++, returning the module (the innermost one, unlike __import__).
nb::module_ import(const char *name);
/// `from module import name`.
nb::object import_from(const char *module, const char *name);
/// `from module import name, ...` in the body of `m`: binds the names on `m` in the order given and
/// returns the source module.
nb::module_ from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names);
/// `__all__ = [name, ...]` in the body of `m`.
void set_all(nb::module_ &m, std::initializer_list<const char *> names);

}  // namespace vx
