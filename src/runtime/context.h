// runtime/context.h: the `with` statement, for context managers driven from C++
#pragma once
#include "runtime/errors.h"

namespace vx {

/// Runs `body` inside `with manager:`: __enter__ first; __exit__ with the exception that leaves the
/// body (suppressed when __exit__ returns true, then the result is None) or with three Nones.
/// Only Python errors reach __exit__; they pass on as the same exception object.
template <class Body>
nb::object with_context(nb::handle manager, Body &&body) {
    nb::object type = nb::borrow((PyObject *) Py_TYPE(manager.ptr()));
    nb::object exit = type.attr("__exit__");
    type.attr("__enter__")(manager);
    nb::object result;
    try {
        result = body();
    } catch (nb::python_error &e) {
        nb::object exc = nb::borrow(e.value());
        nb::object tb = e.traceback();
        if (!tb.is_valid()) tb = nb::none();
        nb::object suppress;
        try {
            suppress = exit(manager, nb::borrow(e.type()), exc, tb);
        } catch (nb::python_error &inner) {
            // As in Python: an error raised by __exit__ carries the body's error as its context.
            set_context(inner.value(), exc);
            throw;
        }
        if (suppress.is_valid() && PyObject_IsTrue(suppress.ptr()) == 1) return nb::none();
        throw;
    }
    exit(manager, nb::none(), nb::none(), nb::none());
    return result;
}

}  // namespace vx
