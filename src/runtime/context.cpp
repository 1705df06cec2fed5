// runtime/context.cpp: the special-method look-up and the exits of the `with` and `async with` statements
#include "runtime/context.h"

#include "runtime/classes.h"

namespace vx {

namespace {

/// A name interned once and deliberately leaked: interned strings live as long as the interpreter.
PyObject *intern(const char *text) noexcept { return PyUnicode_InternFromString(text); }

}  // namespace

SpecialMethod::SpecialMethod(nb::handle obj, nb::handle name) {
    nb::object found = class_attribute(type_of(obj), name);
    if (!found.is_valid()) return;
    // The flag promises that found.__get__(obj, type)(*args) is found(obj, *args).
    nb::object found_type = type_of(found);
    if (PyType_HasFeature((PyTypeObject *) found_type.ptr(), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        callable_ = std::move(found);
        self_ = nb::borrow(obj);
    } else {
        // Binds to the class the object has now: the look-up may have run Python code that assigned it.
        callable_ = bound_attribute(found, obj);
    }
}

namespace detail {

std::pair<SpecialMethod, SpecialMethod> context_methods(nb::handle manager, bool asynchronous) {
    static PyObject *const names[2][2] = {{intern("__enter__"), intern("__exit__")},
                                          {intern("__aenter__"), intern("__aexit__")}};
    // The statements' own texts, which differ in the width they give the type's name.
    static const char *const missing[2][2] = {
        {"'%.200U' object does not support the context manager protocol",
         "'%.200U' object does not support the context manager protocol (missed __exit__ method)"},
        {"'%.100U' object does not support the asynchronous context manager protocol",
         "'%.100U' object does not support the asynchronous context manager protocol (missed __aexit__ method)"}};
    // The type is named as it is when the look-up fails: a look-up can run Python code that assigns the
    // manager's __class__, and the old class's name may not outlive that.
    SpecialMethod enter(manager, names[asynchronous][0]);
    if (!enter) raise_format(PyExc_TypeError, missing[asynchronous][0], printed_type_name(manager).ptr());
    SpecialMethod exit(manager, names[asynchronous][1]);
    if (!exit) raise_format(PyExc_TypeError, missing[asynchronous][1], printed_type_name(manager).ptr());
    return {std::move(enter), std::move(exit)};
}

bool exit_suppresses(const SpecialMethod &exit, const nb::python_error &e) {
    nb::object exc = nb::borrow(e.value());
    nb::object tb = e.traceback();
    if (!tb.is_valid()) tb = nb::none();
    // __exit__ runs as in the statement's own `except` clause: sys.exception() is the body's error, and
    // whatever __exit__ (or the truth test of its result) raises chains to it there.
    HandledException handling(exc);
    return is_true(exit(type_of(exc), exc, tb));
}

nb::object begin_async_with(nb::handle manager, SpecialMethod &aexit) {
    auto [aenter, exit] = context_methods(manager, true);
    aexit = std::move(exit);
    return aenter();
}

}  // namespace detail

}  // namespace vx
