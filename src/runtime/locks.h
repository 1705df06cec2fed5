// runtime/locks.h: holding a Python lock from C++ for a scope
#pragma once
#include "runtime/errors.h"

namespace vx {

/// Holds a Python lock (threading.Lock and kin) for the scope, as `with lock:` does. The lock's own
/// `acquire` drops the GIL while it waits, so a thread blocked here never stalls the interpreter, and
/// Python code sharing the lock sees the same lock.
class HeldLock {
public:
    explicit HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
        steal(PyObject_CallMethodNoArgs(lock_.ptr(), acquire_name()));
    }
    ~HeldLock() {
        // Runs while an exception may be unwinding: keep any pending error apart from the release.
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), release_name());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        PyErr_SetRaisedException(pending);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    // Interned once and deliberately leaked: interned strings live as long as the interpreter.
    static PyObject *acquire_name() {
        static PyObject *name = PyUnicode_InternFromString("acquire");
        return name;
    }
    static PyObject *release_name() {
        static PyObject *name = PyUnicode_InternFromString("release");
        return name;
    }

    nb::object lock_;  // owned for the scope, so a rebinding of the lock's attribute cannot unbalance it
};

}  // namespace vx
