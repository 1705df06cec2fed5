// runtime/warnings.cpp: warnings attributed to the caller's line
#include "runtime/warnings.h"

#include <string_view>

#include "runtime/modules.h"

namespace vx {

namespace {

// The same test as the warnings module's: frames of importlib's bootstrap are never blamed.
bool is_internal_frame(PyFrameObject *frame) {
    PyCodeObject *code = PyFrame_GetCode(frame);
    std::string_view filename;
    if (PyUnicode_Check(code->co_filename)) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(code->co_filename, &size);
        if (data) filename = std::string_view(data, (size_t) size);
    }
    Py_DECREF(code);
    return filename.find("importlib") != std::string_view::npos && filename.find("_bootstrap") != std::string_view::npos;
}

/// Walks back over internal frames; returns a new reference or null.
PyFrameObject *external(PyFrameObject *frame) {
    while (frame && is_internal_frame(frame)) {
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return frame;
}

/// The module's `__warningregistry__`, created on first use, as warnings.warn does.
nb::object warning_registry(nb::handle globals) {
    return steal(PyObject_CallMethod(globals.ptr(), "setdefault", "sO", "__warningregistry__", nb::dict().ptr()));
}

}  // namespace

/// A warning about the running import, raised on behalf of a module body that another module body of
/// ours is importing: blamed on that importing module, as a `.py` package's warning would name the
/// import line inside the package (so the default filters hide it from applications, as they would).
void warn_from_importer(PyObject *category, nb::handle message, nb::handle importer) {
    nb::object registry = warning_registry(importer.attr("__dict__"));
    nb::object filename = nb::getattr(importer, "__file__", nb::str("<unknown>"));
    nb::object module = importer.attr("__name__");
    if (PyErr_WarnExplicitObject(category, message.ptr(), filename.ptr(), 1, module.ptr(), registry.ptr()) < 0)
        raise_pending();
}

void warn(PyObject *category, nb::handle message, int stacklevel) {
    PyFrameObject *frame = PyThreadState_GetFrame(PyThreadState_Get());  // owned, may be null
    if (stacklevel == 1 && frame && is_internal_frame(frame)) {
        if (nb::handle importer = importing_module(); importer.is_valid()) {
            Py_DECREF(frame);
            return warn_from_importer(category, message, importer);
        }
    }
    frame = external(frame);
    for (int level = 1; frame && level < stacklevel; ++level) {
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = external(back);
    }
    int rc;
    if (!frame) {
        rc = PyErr_WarnExplicitObject(category, message.ptr(), nb::str("sys").ptr(), 1, nb::str("sys").ptr(), nullptr);
    } else {
        nb::object f = nb::steal((PyObject *) frame);
        PyCodeObject *code = PyFrame_GetCode(frame);
        nb::object filename = nb::borrow(code->co_filename);
        Py_DECREF(code);
        int lineno = PyFrame_GetLineNumber(frame);
        nb::object globals = steal(PyFrame_GetGlobals(frame));
        nb::object module = dict_get(globals, nb::str("__name__"));
        if (!module.is_valid()) module = nb::str("<string>");
        nb::object registry = warning_registry(globals);
        rc = PyErr_WarnExplicitObject(category, message.ptr(), filename.ptr(), lineno, module.ptr(), registry.ptr());
    }
    if (rc < 0) raise_pending();
}

void warn(PyObject *category, const char *message, int stacklevel) { warn(category, nb::str(message), stacklevel); }

}  // namespace vx
