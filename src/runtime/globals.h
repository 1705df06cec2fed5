// runtime/globals.h: module globals read at call time
#pragma once
#include "runtime/state.h"

namespace vx {

/// The module global `name` read when called, as a name in a `def` body is read, so a test that patches
/// the module attribute is seen. `globals` is the module's __dict__, `name` an (interned) str.
/// NameError with the interpreter's text when the name is missing.
inline nb::object module_global(nb::handle globals, nb::handle name) {
    if (nb::object value = dict_get(globals, name); value.is_valid()) return value;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    raise_pending();
}

/// A module's namespace kept by the functions its body makes, read at call time so a patched module
/// attribute is seen. A module derives from it to hold the interned names it looks up, and keeps it as
/// a State so the collector sees it: `using GlobalsRef = State<const Globals>;`, made once in the body
/// with `make_state<Globals>(m)` and passed to the functions in `captures(g)`. A derived struct that
/// keeps more than interned names (functions, containers) lists them in its own visit().
struct ModuleGlobals {
    explicit ModuleGlobals(nb::handle module)
        : dict(module.attr("__dict__")), module_name(module.attr("__name__")) {}
    nb::object dict;         // the module's __dict__
    nb::object module_name;  // __module__ of the functions the module makes at call time
    nb::object operator[](const nb::object &name) const { return module_global(dict, name); }

    template <class V>
    void visit(V &&v) {
        v(dict);
        v(module_name);
    }
};

/// An interned str for repeated module_global lookups.
inline nb::object interned(const char *text) { return steal(PyUnicode_InternFromString(text)); }

/// module_global for a name given as C text, interned on each call: for names read rarely.
inline nb::object module_global(nb::handle globals, const char *name) { return module_global(globals, interned(name)); }

}  // namespace vx
