// runtime/recursion.cpp: native recursion over user data bounded as Python frames would be
#include "runtime/errors.h"

#include <pthread.h>

#include <algorithm>

namespace vx {

namespace {

/// The lowest address that native recursion on this thread may reach, or null when unknown. Found
/// once per thread; what is kept below it covers the host calls made at the deepest level.
char *stack_floor() {
    thread_local char *floor = nullptr;
    thread_local bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size) {
                size_t reserve = std::max<size_t>(64 * 1024, size / 4);
                if (reserve < size) floor = (char *) base + reserve;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
}

/// The Python frames on this thread's stack, as the interpreter's recursion check counts them.
int python_depth() {
    PyThreadState *ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_limit - ts->py_recursion_remaining;
#else
#error "Python 3.12 or later is required"
#endif
}

[[noreturn, gnu::noinline, gnu::cold]] void raise_recursion(const char *where) {
    raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
}

nb::object join_items(nb::list &parts, const char *open, const char *close) {
    nb::object joined = steal(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
    return steal(PyUnicode_FromFormat("%s%U%s", open, joined.ptr(), close));
}

}  // namespace

void detail::enter_recursion(const char *where) {
    char here;
    char *floor = stack_floor();
    if (python_depth() + recursion_depth >= Py_GetRecursionLimit() || (floor && &here < floor))
        raise_recursion(where);
    ++recursion_depth;
}

nb::object bounded_repr(nb::handle value) {
    PyObject *v = value.ptr();
    bool list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v), dict = PyDict_CheckExact(v);
    if (!list && !tuple && !dict) return steal(PyObject_Repr(v));
    const char *open = list ? "[" : tuple ? "(" : "{";
    const char *close = list ? "]" : tuple ? ")" : "}";
    if ((list && PyList_GET_SIZE(v) == 0) || (tuple && PyTuple_GET_SIZE(v) == 0) || (dict && PyDict_GET_SIZE(v) == 0))
        return steal(PyUnicode_FromFormat("%s%s", open, close));
    RecursionGuard guard(" while getting the repr of an object");
    // A container met again inside itself shows as "[...]", as the interpreter's repr shows it.
    if (check(Py_ReprEnter(v)) > 0) return steal(PyUnicode_FromFormat("%s...%s", open, close));
    struct Leave {
        PyObject *v;
        ~Leave() { Py_ReprLeave(v); }
    } leave{v};
    nb::list parts;
    if (dict) {
        Py_ssize_t pos = 0;
        nb::object key, item;
        while (dict_next(value, pos, key, item)) {
            nb::object kr = bounded_repr(key), ir = bounded_repr(item);
            parts.append(steal(PyUnicode_FromFormat("%U: %U", kr.ptr(), ir.ptr())));
        }
        return join_items(parts, open, close);
    }
    // A list may change while its items' reprs run: its length is read at each step, as the interpreter does.
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v)); ++i)
        parts.append(bounded_repr(sequence_item(value, i)));
    return join_items(parts, open, tuple && PyTuple_GET_SIZE(v) == 1 ? ",)" : close);
}

namespace {
/// The exact containers whose str() and format() are their repr, walked by bounded_repr.
bool repr_is_text(nb::handle value) noexcept {
    return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr());
}
}  // namespace

nb::object bounded_str(nb::handle value) {
    return repr_is_text(value) ? bounded_repr(value) : steal(PyObject_Str(value.ptr()));
}

nb::object bounded_format(nb::handle value) {
    return repr_is_text(value) ? bounded_repr(value) : steal(PyObject_Format(value.ptr(), nullptr));
}

}  // namespace vx
