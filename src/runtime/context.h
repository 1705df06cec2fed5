// runtime/context.h: the `with` and `async with` statements, for context managers driven from C++
#pragma once
#include <exception>
#include <iterator>
#include <type_traits>
#include <utility>

#include "runtime/coro.h"
#include "runtime/errors.h"

namespace vx {

/// A special method of an object (`__enter__`, `__exit__`, `__aenter__`, `__aexit__`) found as the
/// statements find it: in the class and its bases only, never in the instance or the metaclass, and
/// bound through the descriptor protocol, so that a staticmethod, a classmethod, a callable object or a
/// mock's attribute is called as the statement calls it. A plain function (any method descriptor) stays
/// unbound and gets the object as its first argument: the same call without making the bound method.
class SpecialMethod {
public:
    SpecialMethod() = default;
    /// Empty when the class has no attribute `name`.
    SpecialMethod(nb::handle obj, nb::handle name);

    explicit operator bool() const { return callable_.is_valid(); }

    template <class... Handles>
    nb::object operator()(const Handles &...args) const {
        // The leading slot lets the callee prepend an argument in place (PY_VECTORCALL_ARGUMENTS_OFFSET).
        PyObject *stack[] = {nullptr, self_.ptr(), nb::handle(args).ptr()...};
        size_t skip = self_.is_valid() ? 1 : 2;
        return steal(PyObject_Vectorcall(callable_.ptr(), stack + skip,
                                         (std::size(stack) - skip) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    /// The Python objects it keeps, so a coroutine frame can hold it as a Local<SpecialMethod>.
    template <class V>
    void visit(V &&v) {
        v(callable_);
        v(self_);
    }

private:
    nb::object callable_;  // owned: the bound or plain callable
    nb::object self_;      // owned: the object, passed first when `callable_` was left unbound; else null
};

namespace detail {
/// Looks up `__enter__` and `__exit__` (or the asynchronous pair) of `manager` as the statement does,
/// failing with its TypeError when one is missing; returns them in the statement's order.
std::pair<SpecialMethod, SpecialMethod> context_methods(nb::handle manager, bool asynchronous);
/// Calls `exit(type, exc, tb)` for the error leaving a `with` body; true when it suppresses it.
bool exit_suppresses(const SpecialMethod &exit, const nb::python_error &e);
/// `manager.__aenter__()` as `async with` calls it, keeping `__aexit__` in `aexit`: the awaitable.
nb::object begin_async_with(nb::handle manager, SpecialMethod &aexit);
}  // namespace detail

/// A `with` block whose body suspends, as in an `async def` that holds a span or a lock across its
/// awaits: entered on construction, left by `leave` once the body is done. C++20 forbids co_await in a
/// handler, so a coroutine captures the body's failure, leaves the handler, then calls `leave` with it.
class EnteredContext {
public:
    explicit EnteredContext(nb::handle manager) {
        auto [enter, exit] = detail::context_methods(manager, false);
        exit_ = std::move(exit);
        value_ = enter();
    }

    /// What __enter__ returned (the `as` target).
    nb::handle value() const { return value_; }

    /// Calls __exit__ with `failure` (the body's error, or null) as the statement would. Returns true
    /// when __exit__ suppressed the failure (the statement then ends normally); rethrows it otherwise.
    /// Python errors pass on unchanged; other C++ errors as the Python error they become.
    bool leave(std::exception_ptr failure) {
        if (!failure) {
            exit_(nb::none(), nb::none(), nb::none());
            return false;
        }
        try {
            std::rethrow_exception(failure);
        } catch (nb::python_error &e) {
            if (detail::exit_suppresses(exit_, e)) return true;
            throw;
        } catch (...) {
            set_error_from_current_exception();
            nb::python_error e;
            if (detail::exit_suppresses(exit_, e)) return true;
            throw e;
        }
    }

    /// The Python objects it keeps, so a coroutine frame can hold it across an await as a
    /// Local<EnteredContext> (see runtime/state.h).
    template <class V>
    void visit(V &&v) {
        exit_.visit(v);
        v(value_);
    }

private:
    SpecialMethod exit_;  // kept for the block
    nb::object value_;    // owned for the block
};

/// Runs `body` inside `with manager:` (or `with manager as value:` when `body` takes the value that
/// __enter__ returned): __enter__ and __exit__ found and bound as the statement does; __exit__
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
/// __aenter__ and __aexit__ found and bound as the statement does; __aexit__ gets the error leaving the
/// body (which it suppresses by returning true, the result then being None) or three Nones. An error
/// that __aexit__ raises in place of the body's error keeps the body's error as its context. A C++
/// failure of the body reaches __aexit__ as the Python error it becomes.
/// What the frame keeps across its awaits lives in its parameters and Locals, where the collector sees
/// it; `body` holds references into the caller's frame only.
template <class Body>
Task async_with(nb::object manager, Body body) {
    Local<SpecialMethod> aexit;
    Local<nb::object> value{co_await detail::begin_async_with(manager, aexit)};
    Local<nb::object> result, exc, exc_type, traceback;
    auto keep = [&](nb::python_error &e) {
        exc = nb::borrow(e.value());
        exc_type = type_of(e.value());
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
        co_await aexit(nb::none(), nb::none(), nb::none());
        co_return result;
    }
    nb::object suppress;
    try {
        suppress = co_await aexit(exc_type, exc, traceback);
    } catch (nb::python_error &e) {
        nb::object context = steal(PyException_GetContext(e.value().ptr()) ?: Py_NewRef(Py_None));
        if (context.is_none()) set_context(e.value(), exc);
        throw;
    }
    if (is_true(suppress)) co_return nb::none();
    reraise(exc);
}

}  // namespace vx
