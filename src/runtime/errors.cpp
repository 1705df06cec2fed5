// runtime/errors.cpp: the three failure channels between C++ and the interpreter
#include "runtime/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace vx {

// Throwing with no error pending breaks an invariant, so it aborts through fail instead of
// producing a Python error. The python_error that is thrown takes the pending error as it stands.
void raise_pending() {
    if (!PyErr_Occurred()) fail("raise_pending without a pending Python error");
    throw nb::python_error();
}

// The error is set first because nb::python_error takes the pending error when it is built; each
// raise_* helper follows this same order.
void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise_format(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // PyErr_FormatV uses up the va_list, so va_end must come after it and before the throw, which
    // leaves the function.
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw nb::python_error();
}

void raise_object(nb::handle exc) {
    // Held as `raise` holds it: setting the error can run a metaclass's __subclasscheck__, which may
    // assign exc.__class__ and free the class before the interpreter is done with it.
    PyErr_SetObject(type_of(exc).ptr(), exc.ptr());
    throw nb::python_error();
}

// PyErr_SetRaisedException steals its reference, so a new one is taken and the caller's handle
// stays valid. Nothing here touches the exception's __cause__, __context__ or traceback.
void reraise(nb::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// The cause is set before raising. While the error is set, the guard makes `cause` the handled
// exception, so the interpreter also records it as exc.__context__. The guard's destructor
// restores the previous handled exception while the throw unwinds.
void raise_from(nb::handle exc, nb::handle cause) {
    set_cause(exc, cause);
    HandledException handling(cause);
    raise_object(exc);
}

// sequence_item calls this only after its bounds check fails, so a tuple or list here means the
// index was out of range. Any other type means the object was not a tuple or list at all.
void refuse_sequence_item(nb::handle sequence) {
    if (PyTuple_Check(sequence.ptr())) raise(PyExc_IndexError, "tuple index out of range");
    if (PyList_Check(sequence.ptr())) raise(PyExc_IndexError, "list index out of range");
    raise_format(PyExc_TypeError, "expected a tuple or a list, not %U", type_name_of(sequence).ptr());
}

#if PY_VERSION_HEX < 0x030D0000
namespace {
// The fallback of the 3.13 lookups: an AttributeError means "absent", anything else an error.
int optional_attr_result(PyObject *value, PyObject **out) noexcept {
    *out = value;
    // Found gives 1 with `*out` owned. An AttributeError is cleared and gives 0 with `*out` null.
    // Any other error stays pending and gives -1.
    if (value) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}
}  // namespace
#endif

// On 3.13 and later the interpreter's own optional lookup is used; earlier versions map the plain
// getattr result through optional_attr_result.
int get_optional_attr(PyObject *obj, const char *name, PyObject **out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttrString(obj, name, out);
#else
    return optional_attr_result(PyObject_GetAttrString(obj, name), out);
#endif
}

int get_optional_attr(PyObject *obj, PyObject *name, PyObject **out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return optional_attr_result(PyObject_GetAttr(obj, name), out);
#endif
}

namespace {
/// Whether iter(value) has a protocol to follow (__iter__, or __getitem__ as a sequence), as the
/// interpreter judges before its "not iterable" texts.
bool is_iterable(nb::handle value) {
    // The type is held while tp_iter is read. PySequence_Check is true for a class with
    // __getitem__ but false for a dict, so an int or a dict without __iter__ would fail here,
    // while a __getitem__ class passes.
    nb::object type = type_of(value);
    return ((PyTypeObject *) type.ptr())->tp_iter || PySequence_Check(value.ptr());
}
}  // namespace

// A missing __module__ reads as None, but a missing __qualname__ throws AttributeError. For
// example, module "pkg" and qualname "C.f" give "pkg.C.f", while module "builtins" and qualname
// "len" give "len".
nb::object function_str(nb::handle func) {
    nb::object module = attr_or_none(func, nb::str("__module__"));
    nb::object qualname = func.attr("__qualname__");
    if (PyUnicode_Check(module.ptr()) && !nb::str(module).equal(nb::str("builtins")))
        return steal(PyUnicode_FromFormat("%U.%S", module.ptr(), qualname.ptr()));
    return steal(PyObject_Str(qualname.ptr()));
}

nb::object call_with_mapping(nb::handle func, nb::handle args, nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return call_with(func, args, mapping);
    // A dict subclass, or any object with keys, is copied into a fresh dict by PyDict_Merge with
    // override on, reading keys() and then each item. Everything else gets the interpreter's
    // TypeError.
    if (!PyDict_Check(mapping.ptr()) && !has_attr(mapping, nb::str("keys")))
        raise_format(PyExc_TypeError, "%U() argument after ** must be a mapping, not %U", function_str(func).ptr(),
                     type_name_of(mapping).ptr());
    nb::dict kwargs;
    check(PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1));
    return call_with(func, args, kwargs);
}

nb::object call_unpacked(nb::handle func, nb::handle args, nb::handle mapping) {
    // Only an exact tuple is passed through unchanged. A tuple subclass or any other iterable is
    // copied into a new tuple. The iterable check comes first so that a non-iterable gets the
    // interpreter's text rather than PySequence_Tuple's.
    if (PyTuple_CheckExact(args.ptr())) return call_with_mapping(func, args, mapping);
    if (!is_iterable(args))
        raise_format(PyExc_TypeError, "%U() argument after * must be an iterable, not %U", function_str(func).ptr(),
                     type_name_of(args).ptr());
    return call_with_mapping(func, steal(PySequence_Tuple(args.ptr())), mapping);
}

// Nothing unwinds and no Python error is set; the process ends here.
void fail(const char *message) {
    std::fprintf(stderr, "vexa_core: internal invariant broken: %s\n", message);
    std::abort();
}

// Rethrowing the active exception lets the catch clauses sort it by type. They are tried in order,
// so each specific type must come before std::exception, which would otherwise catch them all.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        // This makes the exception carried by the python_error the pending error again, with its
        // traceback.
        e.restore();
    } catch (nb::builtin_exception &e) {
        // nanobind kinds that are not listed below fall back to RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &) {
        // nanobind's cast_error among them: a Python object was not of the type the C++ code needed,
        // which Python code doing the same reports as a TypeError.
        PyErr_SetString(PyExc_TypeError, "an object of an unexpected type was given");
    } catch (std::length_error &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::range_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::underflow_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (std::system_error &e) {
        // Passing an (errno, text) tuple calls OSError(*args). OSError then picks its subclass
        // from the code, so (2, "...") becomes FileNotFoundError. If the tuple cannot be built,
        // Py_BuildValue's own error is left pending.
        if (PyObject *args = Py_BuildValue("(is)", e.code().value(), e.what())) {
            PyErr_SetObject(PyExc_OSError, args);
            Py_DECREF(args);
        }
    } catch (std::exception &e) {
        // Any other C++ failure is a failure of this call, never of the interpreter.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

nb::handle exception_object(const nb::python_error &e) { return e.value(); }

nb::object thrown_exception(nb::handle typ, nb::handle val) {
    // An exception instance is raised as it is, so a separate value would be lost; only None is
    // accepted with it.
    if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        return nb::borrow(typ);
    }
    if (!PyExceptionClass_Check(typ.ptr()))
        raise_format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %U",
                     printed_type_name(typ).ptr());
    // If `val` is already an instance of `typ` or of a subclass, it is raised unchanged. check
    // throws if the subclass test itself fails.
    if (PyExceptionInstance_Check(val.ptr()) && check(PyObject_IsSubclass(type_of(val).ptr(), typ.ptr())))
        return nb::borrow(val);
    // For example, with typ ValueError: None gives ValueError(), the tuple ("a", 1) gives
    // ValueError("a", 1), and 5 gives ValueError(5).
    nb::object made = val.is_none()             ? steal(PyObject_CallNoArgs(typ.ptr()))
                      : PyTuple_Check(val.ptr()) ? call_with(typ, val, nb::handle())
                                                 : steal(PyObject_CallOneArg(typ.ptr(), val.ptr()));
    // A class whose __new__ returns something else is refused. The name is copied before %R runs a
    // repr that could reassign the object's class.
    if (!PyExceptionInstance_Check(made.ptr())) {
        nb::object made_type = printed_type_name(made);
        raise_format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %U",
                     typ.ptr(), made_type.ptr());
    }
    return made;
}

void set_cause(nb::handle exc, nb::handle cause) {
    // PyException_SetCause steals and also sets __suppress_context__.
    PyException_SetCause(exc.ptr(), cause.is_valid() && !cause.is_none() ? Py_NewRef(cause.ptr()) : nullptr);
    if (!cause.is_valid() || cause.is_none()) {
        // `raise X from None` still suppresses the context.
        nb::setattr(exc, "__suppress_context__", nb::bool_(true));
    }
}

void set_context(nb::handle exc, nb::handle context) {
    // A missing context, or exc as its own context, is left as is.
    if (!context.is_valid() || context.is(exc)) return;
    // Mirror the interpreter: break a cycle where exc already sits in context's chain, and stop at a
    // cycle the chain already has (Floyd's tortoise, as the interpreter walks it).
    PyObject *o = context.ptr(), *slow = o;
    bool advance_slow = false;
    while (true) {
        PyObject *next = PyException_GetContext(o);
        if (!next) break;
        // Only the pointer is compared, and the link from `o` still owns `next`, so the new
        // reference is dropped right away.
        Py_DECREF(next);
        // For example, if context C already has exc as its __context__, the link C→exc is cut.
        // exc.__context__ then becomes C without forming a loop.
        if (next == exc.ptr()) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = next;
        // Because `slow` moves one step for every two of `o`, meeting it means the chain already
        // loops; the walk stops instead of running forever.
        if (o == slow) break;
        if (advance_slow) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        advance_slow = !advance_slow;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

// PyErr_GetHandledException returns a new reference, which previous_ owns.
// PyErr_SetHandledException does not steal, so `exc` stays the caller's.
HandledException::HandledException(nb::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

HandledException::~HandledException() {
    // This restores the saved exception, which may be null, then drops the one reference the
    // constructor took.
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// An invalid handle reads as no match, without raising.
bool exception_matches(nb::handle exc, PyObject *type) noexcept {
    return exc.is_valid() && PyErr_GivenExceptionMatches(exc.ptr(), type);
}

void unpack_into(nb::handle value, nb::object *items, Py_ssize_t count) {
    PyObject *raw = PyObject_GetIter(value.ptr());
    if (!raw) {
        // A TypeError from a value with no iteration protocol is replaced by the interpreter's
        // unpacking text. A TypeError raised inside a real __iter__ is passed on unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !is_iterable(value)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %U object", printed_type_name(value).ptr());
        }
        raise_pending();
    }
    nb::object iterator = nb::steal(raw);
    for (Py_ssize_t got = 0; got < count; ++got) {
        items[got] = nb::steal(PyIter_Next(iterator.ptr()));
        // A null from PyIter_Next with no error pending means the iterator is exhausted. For
        // example, unpacking [1, 2] into 3 names reports "expected 3, got 2".
        if (items[got].is_valid()) continue;
        if (PyErr_Occurred()) raise_pending();
        raise_format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count, got);
    }
    // Exactly one extra item is read, so an endless iterator still ends with "too many values".
    if (nb::object extra = nb::steal(PyIter_Next(iterator.ptr())); extra.is_valid())
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
    // A null extra read may be an error raised by the iterator rather than exhaustion, so a
    // pending error is raised here.
    if (PyErr_Occurred()) raise_pending();
}

}  // namespace vx
