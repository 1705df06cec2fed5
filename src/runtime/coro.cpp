// runtime/coro.cpp: the native coroutine type, driver of Task frames under asyncio and anyio
#include "runtime/coro.h"

#include <structmember.h>

#include "runtime/function.h"
#include "runtime/modules.h"

namespace vx {

namespace {

enum class CoroState : uint8_t { created, suspended, running, finished };

PyTypeObject *native_coroutine_type = nullptr;  // deliberately leaked heap type, made once

}  // namespace

struct NativeCoroutineObject {
    PyObject_HEAD
    Task::handle_type frame;      // owned: the top C++ frame; null once finished
    PyObject *name;               // owned
    PyObject *qualname;           // owned
    PyObject *owner;              // owned, may be null: keeps the frame's callable alive
    PyObject *inner;              // owned, may be null: the iterator being awaited (`yield from` target)
    PyAwaiter *awaiter;           // borrowed: lives in the suspended leaf frame
    std::coroutine_handle<> leaf; // the frame suspended on `inner`
    PyObject *weakreflist;
    FrameRoot roots;              // head of the places in its frames that own Python objects
    CoroState state;
};

namespace {

// The coroutine object whose frames are being resumed on this thread. Awaiters register with it.
[[gnu::tls_model("initial-exec")]] thread_local NativeCoroutineObject *current_driver = nullptr;

void release_stop_iteration_value();

bool is_generator_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject *code = PyGen_GetCode((PyGenObject *) o);
    bool iterable = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return iterable;
}

constexpr const char *awaited_already = "coroutine is being awaited already";

/// Gets the iterator that `await obj` would drive, with the interpreter's checks and texts.
nb::object awaitable_iterator(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (Py_IS_TYPE(o, native_coroutine_type)) {
        // A suspended coroutine is always inside an await of its own: a second awaiter would steal its
        // results, so the interpreter refuses it.
        if (((NativeCoroutineObject *) o)->inner) raise(PyExc_RuntimeError, awaited_already);
        return nb::borrow(o);
    }
    if (PyCoro_CheckExact(o)) return nb::borrow(o);
    // Generator-based coroutines (types.coroutine), such as asyncio's bare `sleep(0)`.
    if (is_generator_coroutine(o)) return nb::borrow(o);
    nb::object type = type_of(obj);
    if (PyAsyncMethods *am = ((PyTypeObject *) type.ptr())->tp_as_async; am && am->am_await) {
        nb::object it = steal(am->am_await(o));
        if (PyCoro_CheckExact(it.ptr()) || is_generator_coroutine(it.ptr()))
            raise(PyExc_TypeError, "__await__() returned a coroutine");
        if (!PyIter_Check(it.ptr()))
            raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100U'",
                         printed_type_name(it).ptr());
        return it;
    }
    raise_format(PyExc_TypeError, "object %.100U can't be used in 'await' expression", printed_type_name(obj).ptr());
}

/// `yield from`'s handling of a thrown exception for the inner iterator. Returns like PyIter_Send.
PySendResult throw_into_inner(PyObject *inner, PyObject *exc, PyObject **result) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // The interpreter closes the delegate first, then raises GeneratorExit in the delegating frame.
        PyObject *close = nullptr;
        if (get_optional_attr(inner, "close", &close) < 0) return PYGEN_ERROR;
        if (close) {
            PyObject *r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject *method = nullptr;
    if (get_optional_attr(inner, "throw", &method) < 0) return PYGEN_ERROR;
    if (!method) {
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(method, exc);
    Py_DECREF(method);
    if (r) {
        *result = r;
        return PYGEN_NEXT;
    }
    // A StopIteration from throw() is the delegate's return value.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *stop = PyErr_GetRaisedException();
        PyObject *value = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (!value) return PYGEN_ERROR;
        *result = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

/// Resumes a C++ frame with this object registered as the thread's driver.
void resume_frame(NativeCoroutineObject *self, std::coroutine_handle<> h) {
    NativeCoroutineObject *previous = current_driver;
    current_driver = self;
    h.resume();
    current_driver = previous;
}

/// Finishes the coroutine once its top frame is done: returns its value or sets its error.
PySendResult finish(NativeCoroutineObject *self, PyObject **result) {
    auto frame = std::exchange(self->frame, {});
    self->state = CoroState::finished;
    auto &promise = frame.promise();
    PySendResult rc;
    if (promise.error) {
        try {
            std::rethrow_exception(promise.error);
        } catch (...) {
            set_error_from_current_exception();
        }
        promise.error = nullptr;
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // A StopIteration escaping a coroutine body becomes RuntimeError, as in any coroutine.
            PyObject *stop = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject *error = PyErr_GetRaisedException();
            PyException_SetCause(error, Py_NewRef(stop));
            PyException_SetContext(error, stop);
            PyErr_SetRaisedException(error);
        }
        rc = PYGEN_ERROR;
    } else {
        *result = promise.value.is_valid() ? promise.value.release().ptr() : Py_NewRef(Py_None);
        rc = PYGEN_RETURN;
    }
    frame.destroy();
    return rc;
}

/// Hands the inner iterator's outcome to the waiting frame and resumes it. Returns false when the
/// inner iterator yielded instead: the coroutine suspends and `r` goes to the event loop.
bool deliver(NativeCoroutineObject *self, PySendResult sr, PyObject *r, PyObject **result) {
    if (sr == PYGEN_NEXT) {
        self->state = CoroState::suspended;
        *result = r;
        return false;
    }
    PyAwaiter *awaiter = std::exchange(self->awaiter, nullptr);
    Py_CLEAR(self->inner);
    if (sr == PYGEN_RETURN)
        awaiter->deliver_value(r);
    else
        awaiter->deliver_error(PyErr_GetRaisedException());
    resume_frame(self, std::exchange(self->leaf, {}));
    return true;
}

/// The one engine: advances the coroutine by a send (`exc` null) or a throw (`exc` the exception).
/// Each awaitable that the frame registers is first sent None, as `yield from` does.
PySendResult step(NativeCoroutineObject *self, PyObject *value, PyObject *exc, PyObject **result) {
    self->state = CoroState::running;
    PyObject *r = nullptr;
    if (!self->inner) {
        resume_frame(self, self->frame);
    } else {
        PySendResult sr = exc ? throw_into_inner(self->inner, exc, &r) : PyIter_Send(self->inner, value, &r);
        if (!deliver(self, sr, r, result)) return PYGEN_NEXT;
    }
    while (!self->frame.done()) {
        if (!self->inner) fail("a native coroutine suspended without an awaitable");
        r = nullptr;
        PySendResult sr = PyIter_Send(self->inner, Py_None, &r);
        if (!deliver(self, sr, r, result)) return PYGEN_NEXT;
    }
    return finish(self, result);
}

bool refuse_if_running(NativeCoroutineObject *self) {
    if (self->state == CoroState::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    return false;
}

PySendResult native_coroutine_am_send(PyObject *op, PyObject *arg, PyObject **result) {
    auto *self = (NativeCoroutineObject *) op;
    *result = nullptr;
    if (refuse_if_running(self)) return PYGEN_ERROR;
    if (self->state == CoroState::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (self->state == CoroState::created && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    PySendResult rc = step(self, arg, nullptr, result);
    // A suspension is the event loop's turn: no receiver of the last recycled StopIteration still needs
    // it, and this is off the path of awaits that return at once.
    if (rc == PYGEN_NEXT) release_stop_iteration_value();
    return rc;
}

// Deliberately leaked: a StopIteration instance and its args tuple, reused while nobody else holds them.
PyObject *cached_stop = nullptr;
PyObject *cached_stop_args = nullptr;

/// Whether the cached instance is as it was made: nobody holds it or its args, and no Python code
/// gave it attributes, notes or other args while it was out (those would show on its next use).
bool stop_iteration_reusable() {
    auto *stop = (PyBaseExceptionObject *) cached_stop;
    return Py_REFCNT(cached_stop) == 1 && Py_REFCNT(cached_stop_args) == 2 && stop->args == cached_stop_args &&
           !stop->dict && !stop->notes;
}

/// Makes the cached instance carry `value` again, as a fresh StopIteration(value) would.
void refill_stop_iteration(PyObject *value) {
    Py_SETREF(PyTuple_GET_ITEM(cached_stop_args, 0), Py_NewRef(value));
    Py_XSETREF(((PyStopIterationObject *) cached_stop)->value, Py_NewRef(value));
    PyException_SetTraceback(cached_stop, Py_None);
    PyException_SetContext(cached_stop, nullptr);
    PyException_SetCause(cached_stop, nullptr);
    ((PyBaseExceptionObject *) cached_stop)->suppress_context = 0;
}

/// Raises StopIteration(value). The interpreter's `await` drives non-generator awaitables through
/// tp_iternext and immediately unpacks the exception, so an instance that nobody else holds is recycled
/// instead of allocating one per await. Caught and kept by anyone, it is left to them.
void raise_stop_iteration(PyObject *value) {
    if (!cached_stop || !stop_iteration_reusable()) {
        Py_XDECREF(cached_stop);
        Py_XDECREF(cached_stop_args);
        cached_stop_args = nullptr;
        cached_stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (!cached_stop) return;
        cached_stop_args = PyException_GetArgs(cached_stop);
    } else {
        refill_stop_iteration(value);
    }
    PyErr_SetRaisedException(Py_NewRef(cached_stop));
}

/// Drops the value that the cached instance still carries once its receiver let go of it, so a
/// returned object does not live on until the next return. Called when a native coroutine suspends;
/// the atexit hook drops the instance itself.
void release_stop_iteration_value() {
    if (!cached_stop || Py_REFCNT(cached_stop) != 1) return;
    auto *stop = (PyStopIterationObject *) cached_stop;
    if (stop->value == Py_None) return;
    if (stop_iteration_reusable()) {
        refill_stop_iteration(Py_None);
    } else {
        Py_CLEAR(cached_stop);
        Py_CLEAR(cached_stop_args);
    }
}

/// Converts an am_send outcome into the `send()`/`__next__` convention: the return value travels in
/// a StopIteration instance (never unpacked, so a tuple comes back intact).
PyObject *send_result_to_python(PySendResult rc, PyObject *result) {
    if (rc == PYGEN_NEXT) return result;
    if (rc == PYGEN_RETURN) {
        if (result == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            raise_stop_iteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject *native_coroutine_send(PyObject *self, PyObject *arg) {
    PyObject *result;
    PySendResult rc = native_coroutine_am_send(self, arg, &result);
    return send_result_to_python(rc, result);
}

PyObject *native_coroutine_tp_iternext(PyObject *self) {
    PyObject *result;
    PySendResult rc = native_coroutine_am_send(self, Py_None, &result);
    if (rc == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // exhausted without a value
    }
    return send_result_to_python(rc, result);
}

PyObject *native_coroutine_am_await(PyObject *self) {
    if (((NativeCoroutineObject *) self)->inner) {
        PyErr_SetString(PyExc_RuntimeError, awaited_already);
        return nullptr;
    }
    return Py_NewRef(self);
}

/// Closes a frame that never started: its parameters are destroyed, its body never runs.
void discard_unstarted(NativeCoroutineObject *self) {
    auto frame = std::exchange(self->frame, {});
    self->state = CoroState::finished;
    if (frame) frame.destroy();
}

/// Throws `exc` (owned reference stolen) into the coroutine. Returns like am_send.
PySendResult throw_exception(NativeCoroutineObject *self, PyObject *exc, PyObject **result) {
    *result = nullptr;
    if (refuse_if_running(self)) {
        Py_DECREF(exc);
        return PYGEN_ERROR;
    }
    if (self->state == CoroState::finished) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (self->state == CoroState::created) {
        // Before the start the exception is raised as is, and the coroutine is closed.
        discard_unstarted(self);
        PyErr_SetRaisedException(exc);
        return PYGEN_ERROR;
    }
    PySendResult rc = step(self, nullptr, exc, result);
    Py_DECREF(exc);
    return rc;
}

PyObject *native_coroutine_throw(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    auto *self = (NativeCoroutineObject *) op;
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc;
    try {
        exc = thrown_exception(typ, val).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject *result;
    PySendResult rc = throw_exception(self, exc, &result);
    return send_result_to_python(rc, result);
}

PyObject *native_coroutine_close(PyObject *op, PyObject *) {
    auto *self = (NativeCoroutineObject *) op;
    if (refuse_if_running(self)) return nullptr;
    if (self->state == CoroState::created) {
        discard_unstarted(self);
        Py_RETURN_NONE;
    }
    if (self->state == CoroState::finished) Py_RETURN_NONE;
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *result;
    PySendResult rc = throw_exception(self, exit, &result);
    if (rc == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (rc == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
        return result;  // 3.13: close() returns the value of a frame that returns on GeneratorExit
#else
        Py_DECREF(result);
        Py_RETURN_NONE;
#endif
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *native_coroutine_get_running(PyObject *op, void *) {
    return PyBool_FromLong(((NativeCoroutineObject *) op)->state == CoroState::running);
}
PyObject *native_coroutine_get_suspended(PyObject *op, void *) {
    return PyBool_FromLong(((NativeCoroutineObject *) op)->state == CoroState::suspended);
}
/// A frame that never ran, standing for the C++ body before its start: inspect.getcoroutinestate tells
/// "created" from "closed" only by a non-None cr_frame, and what reads that frame (Task.get_stack and
/// print_stack, inspect.getcoroutinelocals, anyio's task names) needs a real one. Its globals are those
/// of the coroutine function's module.
PyObject *unstarted_frame(NativeCoroutineObject *self) {
    PyObject *module_name = self->owner ? PyObject_GetAttrString(self->owner, "__module__") : nullptr;
    if (!module_name) PyErr_Clear();
    PyObject *module = module_name ? PyImport_GetModule(module_name) : nullptr;
    // A __module__ that names no module, or cannot name one (it is unhashable), leaves the frame fresh
    // globals: a `def`'s frame never depends on its function's __module__.
    if (!module) PyErr_Clear();
    PyObject *globals = module && PyModule_Check(module) ? module_dict(module).release().ptr() : nullptr;
    if (!globals && !PyErr_Occurred()) {
        globals = PyDict_New();
        if (globals && module_name && PyDict_SetItemString(globals, "__name__", module_name) < 0) Py_CLEAR(globals);
    }
    PyObject *file = module ? PyModule_GetFilenameObject(module) : nullptr;
    if (!file) PyErr_Clear();
    Py_XDECREF(module);
    Py_XDECREF(module_name);
    const char *filename = file ? PyUnicode_AsUTF8(file) : nullptr;
    if (!filename) PyErr_Clear();
    // Held while its text is used: making the code object can run a collection, and a finalizer may
    // assign the coroutine a new __name__.
    PyObject *name_object = Py_NewRef(self->name);
    const char *name = PyUnicode_AsUTF8(name_object);
    PyCodeObject *code = globals && name ? PyCode_NewEmpty(filename ? filename : "<native>", name, 0) : nullptr;
    Py_DECREF(name_object);
    Py_XDECREF(file);
    PyObject *frame = code ? (PyObject *) PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    Py_XDECREF(globals);
    return frame;
}

PyObject *native_coroutine_get_frame(PyObject *op, void *) {
    // Once started there is no Python frame: None keeps frame walkers from following it.
    auto *self = (NativeCoroutineObject *) op;
    if (self->state == CoroState::created) return unstarted_frame(self);
    Py_RETURN_NONE;
}
PyObject *native_coroutine_get_await(PyObject *op, void *) {
    auto *self = (NativeCoroutineObject *) op;
    return Py_NewRef(self->inner ? self->inner : Py_None);
}
PyObject *native_coroutine_get_name(PyObject *op, void *closure) {
    auto *self = (NativeCoroutineObject *) op;
    return Py_NewRef(closure ? self->qualname : self->name);
}
int native_coroutine_set_name(PyObject *op, PyObject *value, void *closure) {
    auto *self = (NativeCoroutineObject *) op;
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", closure ? "__qualname__" : "__name__");
        return -1;
    }
    Py_SETREF(closure ? self->qualname : self->name, Py_NewRef(value));
    return 0;
}

PyObject *native_coroutine_repr(PyObject *op) {
    auto *self = (NativeCoroutineObject *) op;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", self->qualname, op);
}

PyMethodDef native_coroutine_methods[] = {
    {"send", native_coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)()) native_coroutine_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", native_coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef native_coroutine_getset[] = {
    {"__name__", native_coroutine_get_name, native_coroutine_set_name, nullptr, nullptr},
    {"__qualname__", native_coroutine_get_name, native_coroutine_set_name, nullptr, (void *) 1},
    {"cr_running", native_coroutine_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", native_coroutine_get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", native_coroutine_get_frame, nullptr, nullptr, nullptr},
    {"cr_await", native_coroutine_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef native_coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeCoroutineObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

int native_coroutine_tp_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = (NativeCoroutineObject *) op;
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->owner);
    Py_VISIT(self->inner);
    // The frames' parameters and registered locals: what a Python frame's f_localsplus would hold.
    for (FrameRoot *r = self->roots.next; r != &self->roots; r = r->next)
        if (int rc = r->traverse(r->target, visit, arg)) return rc;
    return 0;
}

int native_coroutine_tp_clear(PyObject *op) {
    auto *self = (NativeCoroutineObject *) op;
    // The frame goes first: it may use the owner's state while it unwinds, and it must not stay
    // suspended on an awaiter whose iterator is gone.
    if (self->state != CoroState::running) {
        if (auto frame = std::exchange(self->frame, {})) frame.destroy();
        self->state = CoroState::finished;
        self->awaiter = nullptr;
        self->leaf = {};
    }
    Py_CLEAR(self->owner);
    Py_CLEAR(self->inner);
    return 0;
}

void native_coroutine_tp_finalize(PyObject *op) {
    auto *self = (NativeCoroutineObject *) op;
    if (self->state == CoroState::finished) return;
    PyObject *saved = PyErr_GetRaisedException();
    if (self->state == CoroState::created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(op);
        discard_unstarted(self);
    } else if (self->state == CoroState::suspended) {
        PyObject *r = native_coroutine_close(op, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(op);
    }
    PyErr_SetRaisedException(saved);
}

void native_coroutine_tp_dealloc(PyObject *op) {
    auto *self = (NativeCoroutineObject *) op;
    // A finished coroutine has nothing to finalize; skip the interpreter's resurrection dance.
    if (self->state != CoroState::finished && PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    PyObject_GC_UnTrack(op);
    if (self->weakreflist) PyObject_ClearWeakRefs(op);
    native_coroutine_tp_clear(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject *tp = Py_TYPE(op);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyType_Slot native_coroutine_slots[] = {
    {Py_am_send, (void *) native_coroutine_am_send},
    {Py_am_await, (void *) native_coroutine_am_await},
    {Py_tp_iternext, (void *) native_coroutine_tp_iternext},
    {Py_tp_repr, (void *) native_coroutine_repr},
    {Py_tp_methods, native_coroutine_methods},
    {Py_tp_getset, native_coroutine_getset},
    {Py_tp_members, native_coroutine_members},
    {Py_tp_traverse, (void *) native_coroutine_tp_traverse},
    {Py_tp_clear, (void *) native_coroutine_tp_clear},
    {Py_tp_finalize, (void *) native_coroutine_tp_finalize},
    {Py_tp_dealloc, (void *) native_coroutine_tp_dealloc},
    {0, nullptr}};

PyType_Spec native_coroutine_spec = {
    "vexa_core.coroutine", sizeof(NativeCoroutineObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    native_coroutine_slots};

}  // namespace

PyAwaiter::PyAwaiter(nb::handle awaitable) : iterator_(awaitable_iterator(awaitable)) {}

void PyAwaiter::await_suspend(std::coroutine_handle<> leaf) {
    NativeCoroutineObject *driver = current_driver;
    if (!driver) fail("co_await on a Python awaitable outside a native coroutine");
    driver->inner = iterator_.release().ptr();
    driver->awaiter = this;
    driver->leaf = leaf;
}

nb::object PyAwaiter::await_resume() {
    if (error_) {
        PyErr_SetRaisedException(std::exchange(error_, nullptr));
        throw nb::python_error();
    }
    return std::move(value_);
}

namespace {

constexpr size_t frame_granule = 64;
constexpr size_t frame_classes = 16;  // frames up to 1 KiB are recycled
constexpr size_t frames_kept = 64;    // per class

struct FreeFrame {
    FreeFrame *next;
};
FreeFrame *free_frames[frame_classes] = {};
size_t free_counts[frame_classes] = {};

}  // namespace

void *allocate_frame(size_t size) {
    size_t c = (size - 1) / frame_granule;
    if (c < frame_classes && free_frames[c]) {
        FreeFrame *f = free_frames[c];
        free_frames[c] = f->next;
        --free_counts[c];
        return f;
    }
    return ::operator new(c < frame_classes ? (c + 1) * frame_granule : size);
}

void release_frame(void *frame, size_t size) noexcept {
    size_t c = (size - 1) / frame_granule;
    if (c < frame_classes && free_counts[c] < frames_kept) {
        free_frames[c] = new (frame) FreeFrame{free_frames[c]};
        ++free_counts[c];
        return;
    }
    ::operator delete(frame);
}

nb::object make_coroutine(Task &&task, nb::handle name, nb::handle qualname, nb::handle owner) {
    auto *self = PyObject_GC_New(NativeCoroutineObject, native_coroutine_type);
    if (!self) raise_pending();
    self->frame = task.release();
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->owner = Py_XNewRef(owner.ptr());
    self->inner = nullptr;
    self->awaiter = nullptr;
    new (&self->leaf) std::coroutine_handle<>();
    self->weakreflist = nullptr;
    new (&self->roots) FrameRoot();
    self->roots.prev = self->roots.next = &self->roots;
    if (self->frame) self->frame.promise().params.attach(self->roots);
    self->state = CoroState::created;
    PyObject_GC_Track((PyObject *) self);
    return nb::steal((PyObject *) self);
}

bool is_native_coroutine(nb::handle o) noexcept { return Py_IS_TYPE(o.ptr(), native_coroutine_type); }

FrameRoot *current_frame_roots() noexcept { return current_driver ? &current_driver->roots : nullptr; }

void init_coroutines(nb::module_ &) {
    if (native_coroutine_type) return;
    native_coroutine_type = (PyTypeObject *) steal(PyType_FromSpec(&native_coroutine_spec)).release().ptr();
}

void register_coroutine_type() {
    // The value of the last recycled StopIteration must not outlive the interpreter's teardown.
    import("atexit").attr("register")(function({.name = "_release_stop_iteration", .module = nb::str("vexa_core")},
                                               [](Args &) -> nb::object {
                                                   Py_CLEAR(cached_stop);
                                                   Py_CLEAR(cached_stop_args);
                                                   return nb::none();
                                               }));
    // Registering as a Coroutine makes asyncio, anyio and inspect accept these objects as coroutines.
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle((PyObject *) native_coroutine_type));
}

}  // namespace vx
