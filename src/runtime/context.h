// runtime/context.h: the `with` and `async with` statements, for context managers driven from C++
#pragma once
#include <exception>
#include <type_traits>

#include "runtime/coro.h"
#include "runtime/errors.h"

namespace vx {

namespace detail {
/// "__enter__" and "__exit__", interned once and deliberately leaked (they live as long as the
/// interpreter's interned strings).
PyObject *enter_name() noexcept;
PyObject *exit_name() noexcept;
/// Calls `exit(manager, type, exc, tb)` for the error leaving a `with` body; true when it suppresses it.
bool exit_suppresses(nb::handle manager, nb::handle exit, const nb::python_error &e);
}  // namespace detail

/// A `with` block whose body suspends, as in an `async def` that holds a span or a lock across its
/// awaits: entered on construction, left by `leave` once the body is done. C++20 forbids co_await in a
/// handler, so a coroutine captures the body's failure, leaves the handler, then calls `leave` with it.
class EnteredContext {
public:
    explicit EnteredContext(nb::handle manager) : manager_(nb::borrow(manager)) {
        PyObject *type = (PyObject *) Py_TYPE(manager.ptr());
        exit_ = steal(PyObject_GetAttr(type, detail::exit_name()));
        nb::object enter = steal(PyObject_GetAttr(type, detail::enter_name()));
        value_ = steal(PyObject_CallOneArg(enter.ptr(), manager.ptr()));
    }

    /// What __enter__ returned (the `as` target).
    nb::handle value() const { return value_; }

    /// Calls __exit__ with `failure` (the body's error, or null) as the statement would. Returns true
    /// when __exit__ suppressed the failure (the statement then ends normally); rethrows it otherwise.
    /// Python errors pass on unchanged; other C++ errors as the Python error they become.
    bool leave(std::exception_ptr failure) {
        if (!failure) {
            PyObject *args[] = {manager_.ptr(), Py_None, Py_None, Py_None};
            steal(PyObject_Vectorcall(exit_.ptr(), args, 4, nullptr));
            return false;
        }
        try {
            std::rethrow_exception(failure);
        } catch (nb::python_error &e) {
            if (detail::exit_suppresses(manager_, exit_, e)) return true;
            throw;
        } catch (...) {
            set_error_from_current_exception();
            nb::python_error e;
            if (detail::exit_suppresses(manager_, exit_, e)) return true;
            throw e;
        }
    }

    /// The Python objects it keeps, so a coroutine frame can hold it across an await as a
    /// Local<EnteredContext> (see runtime/state.h).
    template <class V>
    void visit(V &&v) {
        v(manager_);
        v(exit_);
        v(value_);
    }

private:
    nb::object manager_, exit_, value_;  // owned for the block
};

/// Runs `body` inside `with manager:` (or `with manager as value:` when `body` takes the value that
/// __enter__ returned): __enter__ and __exit__ looked up on the type, as the statement does; __exit__
/// gets the exception that leaves the body (suppressed when __exit__ returns true, then the result is
/// None) or three Nones. Python errors pass on unchanged; other C++ errors pass on as the Python error
/// they become.
template <class Body>
nb::object with_context(nb::handle manager, Body &&body) {
    EnteredContext context(manager);
    nb::object result;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_invocable_v<Body, nb::handle>)
            result = body(context.value());
        else
            result = body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (context.leave(failure)) return nb::none();
    return result;
}

/// `async with manager as value: return await body(value)` inside a Task, as the statement runs it:
/// __aenter__ and __aexit__ looked up on the type; __aexit__ gets the error leaving the body (which it
/// suppresses by returning true, the result then being None) or three Nones. An error that __aexit__
/// raises in place of the body's error keeps the body's error as its context. A C++ failure of the body
/// reaches __aexit__ as the Python error it becomes.
/// What the frame keeps across its awaits lives in its parameters and Locals, where the collector sees
/// it; `body` holds references into the caller's frame only.
template <class Body>
Task async_with(nb::object manager, Body body) {
    nb::handle type = (PyObject *) Py_TYPE(manager.ptr());
    Local<nb::object> aexit{type.attr("__aexit__")};
    Local<nb::object> value{co_await nb::object(type.attr("__aenter__"))(manager)};
    Local<nb::object> result, exc, exc_type, traceback;
    auto keep = [&](nb::python_error &e) {
        exc = nb::borrow(e.value());
        exc_type = nb::borrow(e.type());
        traceback = e.traceback().is_valid() ? e.traceback() : nb::none();
    };
    try {
        result = co_await body(value);
    } catch (nb::python_error &e) {
        keep(e);
    } catch (...) {
        set_error_from_current_exception();
        nb::python_error e;
        keep(e);
    }
    if (!exc.is_valid()) {
        co_await aexit(manager, nb::none(), nb::none(), nb::none());
        co_return result;
    }
    nb::object suppress;
    try {
        suppress = co_await aexit(manager, exc_type, exc, traceback);
    } catch (nb::python_error &e) {
        nb::object context = steal(PyException_GetContext(e.value().ptr()) ?: Py_NewRef(Py_None));
        if (context.is_none()) set_context(e.value(), exc);
        throw;
    }
    if (is_true(suppress)) co_return nb::none();
    reraise(exc);
}

}  // namespace vx
