// runtime/state.h: Python objects kept by C++ state, visible to the cycle collector
#pragma once
#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/errors.h"

namespace vx {

/*
 * Python objects a native function or coroutine keeps must live where the collector sees them:
 *
 *   - a native function's state goes in `captures(...)`, passed to function/def/coroutine_function/
 *     def_async/ClassBuilder::method before the body, which receives the kept values after its Args
 *     (`captures(g, func), [](Args &a, const GlobalsRef &g, nb::handle func) {...}`). The body is a
 *     lambda without captures; the function object visits and clears what `captures` holds.
 *   - a native coroutine's arguments are its Task function's by-value parameters (nb::object and
 *     its subclasses, Args, State<T>): the coroutine object visits them. Its locals that live across
 *     a `co_await` are declared `Local<nb::object>` (or Local<nb::list>, ...), which registers them
 *     with the coroutine object. A caught exception kept across an await is a Local holding the
 *     exception object, raised again with reraise(). What a body awaits is a temporary or a moved
 *     object (`co_await start_x(*g, self)`, `co_await std::move(pending)`), so the awaiter alone holds
 *     it; the temporaries of the awaited expression live in the frame until the await ends, so the
 *     awaitable is made by a plain helper rather than as `co_await obj.attr("m")(arg)`, whose bound
 *     method would stay hidden there.
 *   - C++ state shared by several functions or coroutines (a module's globals, one call's
 *     semaphore) is a State<T>: a Python object owning a T, which lists the Python objects it keeps
 *     in `template <class V> void visit(V &&v) { v(field); ... }`. Interned names need not be listed:
 *     strings refer to nothing.
 *
 * A reference hidden anywhere else (a lambda's capture list, a std::shared_ptr, a plain nb::object
 * local across an await) is invisible to the collector: a cycle through it is never freed.
 */

// ---- what a kept value holds ----

template <class T>
concept PythonObject = std::derived_from<T, nb::object>;

/// A value whose type lists its Python objects through `visit`.
template <class T>
concept Visitable = requires(T &value, void (*visit)(nb::object &)) { value.visit(visit); };

/// Values that hold no Python reference: plain C++ data, and callables without state.
template <class T>
concept HoldsNoPython =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::string_view> || std::is_same_v<T, const char *> || std::is_same_v<T, std::nullptr_t> ||
    std::is_function_v<std::remove_pointer_t<T>> ||
    (std::is_empty_v<T> && std::is_trivially_copyable_v<T>) ||
    // A pointer to C++ data owns nothing: whatever owns the data keeps its Python objects visible.
    (std::is_pointer_v<T> && !std::is_convertible_v<T, PyObject *>);

/// A borrowed reference: nothing for the collector, and not to be kept beyond the call that lent it.
template <class T>
concept BorrowedPython = std::is_same_v<T, nb::handle> || std::is_same_v<T, PyObject *>;

template <class T>
concept Kept = PythonObject<T> || Visitable<T> || HoldsNoPython<T>;

namespace detail {

/// Calls tp_traverse's `visit` on every Python object a kept value owns; stops at the first nonzero.
struct TraverseVisitor {
    visitproc visit;
    void *arg;
    int rc = 0;
    void operator()(PyObject *&o) {
        if (!rc && o) rc = visit(o, arg);
    }
    template <class T>
    void operator()(T &value) {
        if (rc) return;
        if constexpr (PythonObject<T>) {
            if (PyObject *o = value.ptr()) rc = visit(o, arg);
        } else if constexpr (Visitable<T>) {
            value.visit(*this);
        } else if constexpr (requires { value.begin(); value.end(); }) {
            for (auto &item : value) (*this)(item);
        }
    }
};

/// Drops every Python object a kept value owns, as tp_clear does.
struct ClearVisitor {
    void operator()(PyObject *&o) { Py_CLEAR(o); }
    template <class T>
    void operator()(T &value) {
        if constexpr (PythonObject<T>) {
            value.reset();
        } else if constexpr (Visitable<T>) {
            value.visit(*this);
        } else if constexpr (requires { value.begin(); value.end(); }) {
            for (auto &item : value) (*this)(item);
        }
    }
};

}  // namespace detail

template <class T>
int traverse_kept(T &value, visitproc visit, void *arg) {
    detail::TraverseVisitor v{visit, arg};
    v(value);
    return v.rc;
}

template <class T>
void clear_kept(T &value) {
    detail::ClearVisitor v;
    v(value);
}

// ---- State ----

/// The Python object that owns one State's C++ value.
struct NativeStateObject {
    PyObject_HEAD
    void *value;  // owned: the T, destroyed with the object
    int (*traverse)(void *value, visitproc visit, void *arg);
    void (*clear)(void *value);
    void (*destroy)(void *value);
};

/// Makes the Python object for a State (new reference). The functions see the value as `void *`.
PyObject *new_state_object(void *value, int (*traverse)(void *, visitproc, void *), void (*clear)(void *),
                           void (*destroy)(void *));

/// C++ state shared by several native functions or coroutines, owned by a Python object so that the
/// collector sees what it keeps (see the comment at the top). Copying a State copies the reference.
/// After the collector cleared it (only ever as garbage), its Python fields are empty.
template <class T>
class State : public nb::object {
public:
    State() = default;
    template <class U>
        requires std::is_convertible_v<U *, T *>
    State(const State<U> &other) : nb::object(other) {}

    T *get() const { return static_cast<T *>(((NativeStateObject *) ptr())->value); }
    T *operator->() const { return get(); }
    T &operator*() const { return *get(); }

    /// Adopts a new reference to a state object made for a T.
    static State adopt(PyObject *o) {
        State s;
        s.m_ptr = o;
        return s;
    }
};

/// A new State owning `T(args...)`.
template <class T, class... A>
State<T> make_state(A &&...args) {
    static_assert(Visitable<T>, "a State's value lists its Python objects in visit()");
    T *value = new T(std::forward<A>(args)...);
    PyObject *o = new_state_object(
        value, [](void *v, visitproc visit, void *arg) { return traverse_kept(*static_cast<T *>(v), visit, arg); },
        [](void *v) { clear_kept(*static_cast<T *>(v)); }, [](void *v) { delete static_cast<T *>(v); });
    if (!o) {
        delete value;
        raise_pending();
    }
    return State<T>::adopt(o);
}

// ---- captures ----

/// The values a native function keeps, handed to its body after its Args on every call.
template <class... T>
struct Captures {
    std::tuple<T...> values;
};

/// Kept state for a native function: nb::object (and subclasses), State<T>, or plain C++ values.
template <class... T>
Captures<std::decay_t<T>...> captures(T &&...values) {
    static_assert((!BorrowedPython<std::decay_t<T>> && ...),
                  "a native function keeps owned references: borrow the handle into an owned object");
    static_assert((Kept<std::decay_t<T>> && ...),
                  "a native function keeps owned objects, State<T> or plain C++ values: anything else would hide "
                  "Python objects from the collector");
    return {std::tuple<std::decay_t<T>...>(std::forward<T>(values)...)};
}

void init_states(nb::module_ &root);

}  // namespace vx
