// runtime/state.cpp: the Python object that owns a State's C++ value
#include "runtime/state.h"

namespace vx {

namespace {

// new_state_object allocates from this type, so init_states must have set it before any State is
// made.
PyTypeObject *state_type = nullptr;  // deliberately leaked heap type, made once

// The type is visited because each instance holds a reference to its heap type, which dealloc
// releases. The T's own objects are reached through the traverse function stored at creation, and
// a null value visits nothing.
int native_state_tp_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = (NativeStateObject *) op;
    Py_VISIT(Py_TYPE(op));
    return self->value ? self->traverse(self->value, visit, arg) : 0;
}

// Only the T's Python fields are dropped. The T itself stays allocated until dealloc, so a State
// still referring to it sees empty fields rather than freed memory.
int native_state_tp_clear(PyObject *op) {
    auto *self = (NativeStateObject *) op;
    if (self->value) self->clear(self->value);
    return 0;
}

// The object is untracked before the value is destroyed so that the collector never walks a
// half-destroyed T. The type's reference is dropped only after tp_free, which still reads it.
void native_state_tp_dealloc(PyObject *op) {
    auto *self = (NativeStateObject *) op;
    PyObject_GC_UnTrack(op);
    if (void *value = std::exchange(self->value, nullptr)) self->destroy(value);
    PyTypeObject *tp = Py_TYPE(op);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyType_Slot native_state_slots[] = {{Py_tp_traverse, (void *) native_state_tp_traverse},
                                    {Py_tp_clear, (void *) native_state_tp_clear},
                                    {Py_tp_dealloc, (void *) native_state_tp_dealloc},
                                    {0, nullptr}};

// DISALLOW_INSTANTIATION keeps Python code from calling the type, so instances come only from
// new_state_object with all four fields set.
PyType_Spec native_state_spec = {
    "vexa_core.native_state", sizeof(NativeStateObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    native_state_slots};

}  // namespace

// On allocation failure this returns null and leaves `value` unowned, so the caller frees it, as
// make_state does. Tracking starts only after every field is set, so a collection never sees a
// half-filled object.
PyObject *new_state_object(void *value, int (*traverse)(void *, visitproc, void *), void (*clear)(void *),
                           void (*destroy)(void *)) {
    auto *self = PyObject_GC_New(NativeStateObject, state_type);
    if (!self) return nullptr;
    self->value = value;
    self->traverse = traverse;
    self->clear = clear;
    self->destroy = destroy;
    PyObject_GC_Track((PyObject *) self);
    return (PyObject *) self;
}

// The null check makes repeated calls a no-op. release() moves the new reference into the static
// pointer, which nothing ever decrements.
void init_states(nb::module_ &) {
    if (state_type) return;
    state_type = (PyTypeObject *) steal(PyType_FromSpec(&native_state_spec)).release().ptr();
}

}  // namespace vx
