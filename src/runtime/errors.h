// runtime/errors.h: the three failure channels between C++ and the interpreter
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <concepts>
#include <utility>

namespace vx {
namespace nb = nanobind;

/// Throws the pending Python error as nb::python_error (same object, traceback, cause, context).
[[noreturn, gnu::noinline]] void raise_pending();

/// Raises `type(message)` as a Python exception and throws it into C++.
[[noreturn, gnu::noinline]] void raise(PyObject *type, const char *message);
/// printf-style variant of raise, with PyUnicode_FromFormat's codes (%R, %S, %U, %s, %d, ...).
[[noreturn, gnu::noinline]] void raise_format(PyObject *type, const char *format, ...);

/// Raises an exception object already built (an instance), like Python's `raise exc`.
[[noreturn, gnu::noinline]] void raise_object(nb::handle exc);

/// `raise exc from cause` inside the handler of `cause`: `exc` carries it as both its cause and its
/// context, as the interpreter chains them.
[[noreturn, gnu::noinline]] void raise_from(nb::handle exc, nb::handle cause);

/// Raises `exc` again as it is, like a bare `raise` of a caught exception: its cause and context are
/// left untouched (raise_object would chain it to the exception being handled).
[[noreturn, gnu::noinline]] void reraise(nb::handle exc);

/// Throws when a C-API call returned NULL (with an error set).
inline PyObject *check(PyObject *o) {
    if (!o) raise_pending();
    return o;
}
/// Throws when a C-API call returned a negative status, length or index (with an error set). The value
/// keeps the call's own type: a Py_ssize_t length passed through an int would read 2**31 as an error with
/// none set, and 2**32 + 7 as 7.
template <std::signed_integral Result>
inline Result check(Result rc) {
    if (rc < 0) raise_pending();
    return rc;
}
/// Steals a new reference returned by a C-API call, throwing on NULL.
inline nb::object steal(PyObject *o) { return nb::steal(check(o)); }

/// The truth value of `o`, as `if o:` tests it.
inline bool is_true(nb::handle o) { return check(PyObject_IsTrue(o.ptr())) == 1; }

/// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    return check(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

// ---- Owning helpers ----
// The only code in src/ that reads what the C API lends (borrowed references, a type's tp_name text):
// each hands back an owned object or a plain value before any Python code can run, since Python code run
// while a borrowed object is in use (a key's __eq__, a repr, a property) can drop its last owner.

/// A built-in type as an object (for bases and annotations), e.g. type_object(&PyUnicode_Type).
inline nb::object type_object(PyTypeObject *type) { return nb::borrow((PyObject *) type); }

/// `d.get(key)` of a dict `d`, as an owned object (a null one when absent); an error of the key's
/// __hash__ or __eq__ is thrown. The caller owns `dict` across the call: a key's __eq__ can drop every
/// other reference to it, and the interpreter's own look-ups hold the dict they search.
inline nb::object dict_get(nb::handle dict, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred()) raise_pending();
        return nb::object();
    }
    return nb::borrow(value);
}

/// The next entry of an exact dict, as PyDict_Next walks it, but with the key and value owned, so the
/// loop's body may run Python code that drops the dict's own references to them. False at the end. A
/// body that can change the dict checks its size between entries, as a Python loop over it would.
inline bool dict_next(nb::handle dict, Py_ssize_t &pos, nb::object &key, nb::object &value) {
    PyObject *k, *v;
    if (!PyDict_Next(dict.ptr(), &pos, &k, &v)) return false;
    key = nb::borrow(k);
    value = nb::borrow(v);
    return true;
}

/// `d.setdefault(key, value)` of a dict `d`, returning what the dict holds under `key` afterwards, owned.
inline nb::object dict_setdefault(nb::handle dict, nb::handle key, nb::handle value) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *held;
    check(PyDict_SetDefaultRef(dict.ptr(), key.ptr(), value.ptr(), &held));
    return nb::steal(held);
#else
    return nb::borrow(check(PyDict_SetDefault(dict.ptr(), key.ptr(), value.ptr())));
#endif
}

/// `d.pop(key, None)` of a dict `d`, the value dropped; an error of the key's __hash__ or __eq__ is thrown.
inline void dict_discard(nb::handle dict, nb::handle key) {
    if (PyDict_DelItem(dict.ptr(), key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_pending();
    PyErr_Clear();
}

/// Raises what sequence_item raises for an object or an index it refuses.
[[noreturn, gnu::noinline]] void refuse_sequence_item(nb::handle sequence);

/// Item `i` (in range) of a tuple or list, owned: held while Python code runs that may shrink the list
/// or drop the caller's hold on the tuple. A list's length is read afresh by the caller's loop.
/// What the item reads would take for a tuple or a list can come from Python code (an attribute that a
/// subclass turns into a property, a list that shrank): anything else raises TypeError, and an index
/// out of range IndexError, where the raw read would reach memory that holds no item.
inline nb::object sequence_item(nb::handle sequence, Py_ssize_t i) {
    PyObject *s = sequence.ptr();
    if (PyTuple_Check(s)) {
        if (i >= 0 && i < PyTuple_GET_SIZE(s)) return nb::borrow(PyTuple_GET_ITEM(s, i));
    } else if (PyList_Check(s)) {
        if (i >= 0 && i < PyList_GET_SIZE(s)) return nb::borrow(PyList_GET_ITEM(s, i));
    }
    refuse_sequence_item(sequence);
}

/// `type(value).__name__`, for messages.
inline nb::object type_name_of(nb::handle value) { return steal(PyType_GetName(Py_TYPE(value.ptr()))); }

/// The name of type(value) as the interpreter's own messages print it ("module.Name" for a static type
/// of an extension, __name__ for a class), copied while the value still holds its type. Take it before
/// formatting anything else into the message: a repr there can assign value.__class__ and free the
/// class whose name text the message would read.
inline nb::object printed_type_name(nb::handle value) {
    return steal(PyUnicode_FromString(Py_TYPE(value.ptr())->tp_name));
}

/// `type(value)`, held as the interpreter holds it while it reads from it. Read a class's attributes
/// through this, never through a bare Py_TYPE: the look-up can run Python code (a metaclass dict key's
/// __eq__, a property) that assigns value.__class__ and frees the class it had.
inline nb::object type_of(nb::handle value) { return type_object(Py_TYPE(value.ptr())); }

/// The MRO of class `type`, owned (null while the class is being made): a look-up that runs Python code
/// can assign __bases__ and so replace it, and the interpreter's own look-up goes on over the one it began.
inline nb::object type_mro(nb::handle type) { return nb::borrow(((PyTypeObject *) type.ptr())->tp_mro); }

/// The namespace (__dict__) of a module object, owned.
inline nb::object module_dict(nb::handle module) { return nb::borrow(check(PyModule_GetDict(module.ptr()))); }

/// The dict of loaded modules that the import system reads, owned: the interpreter's own, whatever
/// sys.modules has been rebound to since.
inline nb::object loaded_modules() { return nb::borrow(PyImport_GetModuleDict()); }

/// Whether `value` is a bound method that binds `function` to `self`, both compared by identity.
inline bool is_method_of(nb::handle value, nb::handle function, nb::handle self) noexcept {
    return PyMethod_Check(value.ptr()) && PyMethod_GET_FUNCTION(value.ptr()) == function.ptr() &&
           PyMethod_GET_SELF(value.ptr()) == self.ptr();
}

// ---- end of the owning helpers ----

/// `items[0], ..., items[count - 1] = value`: the items of an iterable, read as the interpreter unpacks (at
/// most count + 1 items), failing with its TypeError and ValueError texts.
void unpack_into(nb::handle value, nb::object *items, Py_ssize_t count);

/// `first, second = value`, as unpack_into reads it.
inline std::pair<nb::object, nb::object> unpack_two(nb::handle value) {
    nb::object items[2];
    unpack_into(value, items, 2);
    return {std::move(items[0]), std::move(items[1])};
}

/// `a, b, ... = value` for N names, as unpack_into reads it: `auto [meta, ns, kwds] = unpacked<3>(value);`.
template <size_t N>
std::array<nb::object, N> unpacked(nb::handle value) {
    std::array<nb::object, N> items;
    unpack_into(value, items.data(), (Py_ssize_t) N);
    return items;
}

/// `func(*args, **kwargs)` with the arguments as a tuple and a dict (or null).
inline nb::object call_with(nb::handle func, nb::handle args, nb::handle kwargs) {
    return steal(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
}

/// `obj.name(*args)`, looking the method up as the interpreter does but without making the bound method.
/// A coroutine awaits the result of a call like this one rather than of `obj.attr(name)(...)`, whose
/// bound method would stay in its frame, hidden from the collector, until the await ends.
template <class... Handles>
nb::object call_method(nb::handle obj, nb::handle name, const Handles &...args) {
    PyObject *stack[] = {obj.ptr(), nb::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

/// call_method for a name given as C text, interned on each call: for methods called rarely.
template <class... Handles>
nb::object call_method(nb::handle obj, const char *name, const Handles &...args) {
    return call_method(obj, nb::handle(steal(PyUnicode_InternFromString(name))), args...);
}

/// How the interpreter names a callable in its call errors: "module.qualname", or the qualname alone when
/// the module is builtins or not a str.
nb::object function_str(nb::handle func);

/// `func(*args, **mapping)`: an exact dict passes as it is, any other mapping is read into a fresh dict
/// through its keys, and anything else is refused with the interpreter's TypeError.
nb::object call_with_mapping(nb::handle func, nb::handle args, nb::handle mapping);
/// call_with_mapping for `args` of any kind: a tuple passes as it is, any other iterable is read into one,
/// and anything else is refused with the interpreter's TypeError.
nb::object call_unpacked(nb::handle func, nb::handle args, nb::handle mapping);

/// getattr(obj, name) that reports absence instead of raising AttributeError: returns 1 and sets `out`
/// (new reference) when found, 0 when absent, -1 with an error set. Never throws.
int get_optional_attr(PyObject *obj, const char *name, PyObject **out) noexcept;
/// The same for a name given as an object (any object: a name that is no str raises TypeError, as
/// getattr does).
int get_optional_attr(PyObject *obj, PyObject *name, PyObject **out) noexcept;

/// `getattr(obj, name, None)`: only AttributeError means absent; other errors pass on.
inline nb::object attr_or_none(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    if (check(get_optional_attr(obj.ptr(), name.ptr(), &value)) == 0) return nb::none();
    return nb::steal(value);
}

/// `hasattr(obj, name)`: only AttributeError means absent; other errors pass on, as hasattr lets them.
inline bool has_attr(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
    int found = check(get_optional_attr(obj.ptr(), name.ptr(), &value));
    Py_XDECREF(value);
    return found == 1;
}

/// getattr(obj, name), or a null object when obj has no such attribute: only an AttributeError counts as
/// absence, as for hasattr; any other error is thrown.
inline nb::object optional_attr(nb::handle obj, const char *name) {
    PyObject *value = nullptr;
    check(get_optional_attr(obj.ptr(), name, &value));
    return nb::steal(value);
}

/// Broken invariant: aborts with a message. Never used for user errors.
[[noreturn, gnu::noinline]] void fail(const char *message);

/// At a boundary trampoline: turns the C++ exception being handled into the pending Python error.
/// Call only inside a catch block.
void set_error_from_current_exception() noexcept;

/// The exception object carried by a python_error (borrowed; valid while `e` lives).
nb::handle exception_object(const nb::python_error &e);

/// The exception that `throw(typ, val)` raises in a coroutine or generator, formed as the interpreter
/// forms it: an instance is used as it is (with no separate value), a class is called with `val` (none,
/// the tuple's items, or the value) unless `val` is already one of its instances. TypeError with the
/// interpreter's texts for anything else.
nb::object thrown_exception(nb::handle typ, nb::handle val);

/// Sets `exc.__cause__ = cause` and `__suppress_context__`, as `raise exc from cause` does.
void set_cause(nb::handle exc, nb::handle cause);
/// Sets `exc.__context__ = context` unless it would form a cycle, as raising inside `except` does.
void set_context(nb::handle exc, nb::handle context);

/// Makes `exc` the exception being handled (sys.exception()) for the scope's lifetime, so host helpers
/// such as `logger.exception` and `traceback.format_exc` see it, as they would inside `except`.
class HandledException {
public:
    explicit HandledException(nb::handle exc);
    ~HandledException();
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

private:
    PyObject *previous_;  // owned: the handled exception before the scope (may be null)
};

/// isinstance(exc, type) for exception objects, never raises.
bool exception_matches(nb::handle exc, PyObject *type) noexcept;

namespace detail {
/// Levels of native recursive walks entered on this thread (see RecursionGuard).
inline thread_local int recursion_depth = 0;
/// Counts one more level, or raises RecursionError.
void enter_recursion(const char *where);
}  // namespace detail

/// Bounds one level of a native recursive walk over user data (canonical keys, previews, mergers,
/// analyzers), so deep or self-containing input raises RecursionError as a Python walk would, instead
/// of overflowing the C stack. A level counts as one Python frame would: the walk fails once the
/// thread's Python frames plus its native levels pass sys.getrecursionlimit(), and earlier when the
/// thread's C stack runs short (a thread started with a small threading.stack_size). `where` completes
/// the message ("maximum recursion depth exceeded<where>"). Declare one per level, at its top:
/// `RecursionGuard guard("");`. The count is the thread's: never keep a guard across a `co_await`.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) { detail::enter_recursion(where); }
    ~RecursionGuard() { --detail::recursion_depth; }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

/// repr(value), with lists, tuples and dicts (the exact types) walked under RecursionGuard, so deep
/// data never reaches the interpreter's own recursive repr, which can overflow a small C stack.
/// Other values, subclasses included, are repr'd by the interpreter.
nb::object bounded_repr(nb::handle value);
/// str(value) with the same bound: the bounded repr for those containers, str() for anything else.
nb::object bounded_str(nb::handle value);
/// format(value, "") with the same bound, the text an f-string writes for `{value}`: the bounded repr for
/// those containers, the value's own __format__ for anything else.
nb::object bounded_format(nb::handle value);

}  // namespace vx
