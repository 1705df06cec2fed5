// runtime/context.h: the `with` statement, for context managers driven from C++
#pragma once
#include <type_traits>

#include "runtime/errors.h"

namespace vx {

namespace detail {
/// "__enter__" and "__exit__", interned once and deliberately leaked (they live as long as the
/// interpreter's interned strings).
PyObject *enter_name() noexcept;
PyObject *exit_name() noexcept;
}  // namespace detail

/// Runs `body` inside `with manager:` (or `with manager as value:` when `body` takes the value that
/// __enter__ returned): __enter__ and __exit__ looked up on the type, as the statement does; __exit__
/// gets the exception that leaves the body (suppressed when __exit__ returns true, then the result is
/// None) or three Nones. Only Python errors reach __exit__; they pass on unchanged.
template <class Body>
nb::object with_context(nb::handle manager, Body &&body) {
    PyObject *type = (PyObject *) Py_TYPE(manager.ptr());
    nb::object exit = steal(PyObject_GetAttr(type, detail::exit_name()));
    nb::object enter = steal(PyObject_GetAttr(type, detail::enter_name()));
    nb::object value = steal(PyObject_CallOneArg(enter.ptr(), manager.ptr()));
    nb::object result;
    try {
        if constexpr (std::is_invocable_v<Body, nb::handle>)
            result = body(value);
        else
            result = body();
    } catch (nb::python_error &e) {
        nb::object exc = nb::borrow(e.value());
        nb::object tb = e.traceback();
        if (!tb.is_valid()) tb = nb::none();
        bool suppress;
        {
            // __exit__ runs as in the statement's own `except` clause: sys.exception() is the body's
            // error, and whatever __exit__ (or the truth test of its result) raises chains to it there.
            HandledException handling(exc);
            suppress = is_true(exit(manager, nb::borrow(e.type()), exc, tb));
        }
        if (suppress) return nb::none();
        throw;
    }
    PyObject *args[] = {manager.ptr(), Py_None, Py_None, Py_None};
    steal(PyObject_Vectorcall(exit.ptr(), args, 4, nullptr));
    return result;
}

}  // namespace vx
