// runtime/function.cpp: the native function type, which looks to Python code like a `def` function
#include "runtime/function.h"

#include "runtime/globals.h"
#include "runtime/modules.h"

#include <structmember.h>

#include <memory>

namespace vx {

namespace {

PyTypeObject *function_type = nullptr;  // deliberately leaked heap type, made once

}  // namespace

/// The C++ half of a native function: the declaration and the behaviour. Owned by the function object.
struct FunctionData {
    std::vector<Param> params;
    nb::object returns;
    Impl impl;
    CoroImpl coro_impl;
    size_t n_positional = 0;  // positional-only and positional-or-keyword parameters
    ssize_t var_positional = -1;
    ssize_t var_keyword = -1;
    std::vector<nb::object> names;  // interned parameter names, index-aligned with params
    std::unique_ptr<detail::KeptState> kept;  // the captures, null when there are none
    bool kept_cleared = false;  // the collector released the captures: the function is garbage
};

struct NativeFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;         // owned: the function's __dict__ (__wrapped__, markers, user attributes)
    PyObject *weakreflist;
    PyObject *name;         // owned str
    PyObject *qualname;     // owned str
    PyObject *module;       // owned
    PyObject *doc;          // owned
    PyObject *globals;      // owned: the namespace of the module that defined it, as a `def`'s __globals__
    PyObject *annotations;  // owned, null until first asked for
    PyObject *signature;    // owned, null until first asked for or assigned
    FunctionData *data;     // owned
    bool signature_assigned;  // `signature` was set from Python rather than built from the declaration
};

/// Binds vectorcall arguments to a declaration, with the interpreter's error texts.
struct FunctionParser {
    [[gnu::noinline, gnu::cold]] static void raise_missing(NativeFunctionObject *f, std::vector<const std::string *> &missing,
                                                          const char *kind) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) names += missing.size() > 2 ? (i + 1 == missing.size() ? ", and " : ", ") : " and ";
            names += "'" + *missing[i] + "'";
        }
        raise_format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname,
                     (Py_ssize_t) missing.size(), kind, missing.size() == 1 ? "" : "s", names.c_str());
    }

    [[gnu::noinline, gnu::cold]] static void raise_too_many(NativeFunctionObject *f, size_t given, const Args &a) {
        const FunctionData &d = *f->data;
        size_t required = 0;
        for (size_t i = 0; i < d.n_positional; ++i)
            if (!d.params[i].default_value.is_valid()) ++required;
        size_t kwonly_given = 0;
        for (size_t i = 0; i < d.params.size(); ++i)
            if (d.params[i].kind == ParamKind::keyword_only && a.given(i)) ++kwonly_given;
        nb::object takes = required == d.n_positional
                               ? steal(PyUnicode_FromFormat("%zd positional argument%s", (Py_ssize_t) d.n_positional,
                                                            d.n_positional == 1 ? "" : "s"))
                               : steal(PyUnicode_FromFormat("from %zd to %zd positional arguments", (Py_ssize_t) required,
                                                            (Py_ssize_t) d.n_positional));
        nb::object keywords = kwonly_given == 0
                                  ? nb::str("")
                                  : steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                               given == 1 ? "" : "s", (Py_ssize_t) kwonly_given,
                                                               kwonly_given == 1 ? "" : "s"));
        raise_format(PyExc_TypeError, "%U() takes %U but %zd%U %s given", f->qualname, takes.ptr(), (Py_ssize_t) given,
                     keywords.ptr(), given == 1 && kwonly_given == 0 ? "was" : "were");
    }

    /// A keyword that names no parameter, without **kwargs: the interpreter first reports any
    /// positional-only parameters passed by keyword (all of them), else this keyword.
    [[gnu::noinline, gnu::cold]] static void raise_unexpected_keyword(NativeFunctionObject *f, PyObject *key,
                                                                     PyObject *kwnames) {
        const FunctionData &d = *f->data;
        nb::list posonly;
        for (size_t i = 0; i < d.params.size(); ++i) {
            if (d.params[i].kind != ParamKind::positional_only) continue;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
                nb::object name = sequence_item(kwnames, k);
                if (name.ptr() == d.names[i].ptr() || name.equal(d.names[i])) posonly.append(name);
            }
        }
        if (nb::len(posonly) > 0)
            raise_format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                         f->qualname, nb::str(", ").attr("join")(posonly).ptr());
        raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
    }

    static ssize_t find_keyword(const FunctionData &d, PyObject *key) {
        for (size_t i = 0; i < d.names.size(); ++i)
            if (d.names[i].ptr() == key) return (ssize_t) i;
        for (size_t i = 0; i < d.names.size(); ++i)
            if (PyUnicode_Compare(d.names[i].ptr(), key) == 0) return (ssize_t) i;
        return -1;
    }

    static void set(Args &a, size_t i, PyObject *value) {
        a.values_[i] = Py_NewRef(value);
        a.given_ |= uint64_t(1) << i;
    }

    static Args parse(NativeFunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
        const FunctionData &d = *f->data;
        const size_t n = d.params.size();
        Args a;
        a.reset(n);
        size_t nargs = PyVectorcall_NARGS(nargsf);
        size_t npos = nargs < d.n_positional ? nargs : d.n_positional;
        for (size_t i = 0; i < npos; ++i) set(a, i, args[i]);
        if (nargs > d.n_positional && d.var_positional >= 0) {
            a.var_ = steal(PyTuple_New((Py_ssize_t) (nargs - d.n_positional)));
            for (size_t i = d.n_positional; i < nargs; ++i)
                PyTuple_SET_ITEM(a.var_.ptr(), (Py_ssize_t) (i - d.n_positional), Py_NewRef(args[i]));
        } else if (d.var_positional >= 0) {
            a.var_ = steal(PyTuple_New(0));
        }
        if (d.var_keyword >= 0) a.kw_ = steal(PyDict_New());
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                nb::object key = sequence_item(kwnames, k);
                PyObject *value = args[nargs + (size_t) k];
                ssize_t i = find_keyword(d, key.ptr());
                ParamKind kind = i >= 0 ? d.params[(size_t) i].kind : ParamKind::var_keyword;
                bool named = i >= 0 && (kind == ParamKind::positional_or_keyword || kind == ParamKind::keyword_only);
                if (named) {
                    if (a.given((size_t) i))
                        raise_format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname,
                                     key.ptr());
                    set(a, (size_t) i, value);
                } else if (d.var_keyword >= 0) {
                    check(PyDict_SetItem(a.kw_.ptr(), key.ptr(), value));
                } else {
                    raise_unexpected_keyword(f, key.ptr(), kwnames);
                }
            }
        }
        // Checked after the keywords, as the interpreter does: a wrong keyword is reported first.
        if (nargs > d.n_positional && d.var_positional < 0) raise_too_many(f, nargs, a);
        bool missing = false;
        for (size_t i = 0; i < n; ++i) {
            const Param &p = d.params[i];
            if (a.values_[i]) continue;
            if (p.kind == ParamKind::var_positional)
                a.values_[i] = Py_NewRef(a.var_.ptr());
            else if (p.kind == ParamKind::var_keyword)
                a.values_[i] = Py_NewRef(a.kw_.ptr());
            else if (p.default_value.is_valid())
                a.values_[i] = Py_NewRef(p.default_value.ptr());
            else
                missing = true;
        }
        if (missing) raise_missing_arguments(f, a);
        return a;
    }

    [[gnu::noinline, gnu::cold]] static void raise_missing_arguments(NativeFunctionObject *f, const Args &a) {
        std::vector<const std::string *> missing_pos, missing_kw;
        for (size_t i = 0; i < f->data->params.size(); ++i) {
            const Param &p = f->data->params[i];
            if (!a.values_[i]) (p.kind == ParamKind::keyword_only ? missing_kw : missing_pos).push_back(&p.name);
        }
        if (!missing_pos.empty()) raise_missing(f, missing_pos, "positional");
        raise_missing(f, missing_kw, "keyword-only");
    }
};

namespace {

PyObject *native_function_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (NativeFunctionObject *) op;
    if (f->data->kept_cleared) [[unlikely]] {
        PyErr_Format(PyExc_RuntimeError, "%U() called after the collector released its state", f->qualname);
        return nullptr;
    }
    try {
        Args a = FunctionParser::parse(f, args, nargsf, kwnames);
        if (f->data->coro_impl)
            return make_coroutine(f->data->coro_impl(std::move(a)), f->name, f->qualname, op).release().ptr();
        nb::object r = f->data->impl(a);
        return r.is_valid() ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject *native_function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *native_function_repr(PyObject *op) {
    return PyUnicode_FromFormat("<function %U at %p>", ((NativeFunctionObject *) op)->qualname, op);
}

/// An attribute the function keeps in its __dict__ (`*out` a new reference, or null when absent): 0, or -1
/// with an error set. The dict is held for the search, since a key's __eq__ may assign a new __dict__ and
/// free the one being searched; the key's errors pass on, as a look-up in Python lets them.
int own_attribute(NativeFunctionObject *f, const char *name, PyObject **out) noexcept {
    *out = nullptr;
    if (!f->dict) return 0;
    try {
        nb::object dict = nb::borrow(f->dict);
        *out = dict_get(dict, interned(name)).release().ptr();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

/// Stores (or, for a null value, deletes) an attribute kept in the function's __dict__: 0, or -1 with an
/// error set. Holds the dict for the same reason as own_attribute.
int set_own_attribute(NativeFunctionObject *f, const char *name, PyObject *value) noexcept {
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    PyObject *dict = Py_NewRef(f->dict);
    int rc = value ? PyDict_SetItemString(dict, name, value) : PyDict_DelItemString(dict, name);
    Py_DECREF(dict);
    return rc;
}

nb::object build_signature(const FunctionData &d) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    static const char *kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                       "VAR_KEYWORD"};
    nb::list params;
    for (const Param &p : d.params) {
        nb::object kind = parameter.attr(kind_names[(int) p.kind]);
        params.append(parameter(nb::str(p.name.c_str()), kind, nb::arg("default") = p.default_value.is_valid() ? p.default_value : empty,
                                nb::arg("annotation") = p.annotation.is_valid() ? p.annotation : empty));
    }
    return inspect.attr("Signature")(params, nb::arg("return_annotation") = d.returns.is_valid() ? d.returns : empty);
}

PyObject *native_function_get_signature(PyObject *op, void *) {
    auto *f = (NativeFunctionObject *) op;
    if (f->signature && f->signature_assigned) return Py_NewRef(f->signature);
    // A wrapper made by functools.wraps reports the wrapped signature, as a `def` wrapper does, even
    // when its own was asked for before: inspect.signature follows __wrapped__ only while no
    // __signature__ is found.
    PyObject *wrapped = nullptr;
    if (own_attribute(f, "__wrapped__", &wrapped) < 0) return nullptr;
    if (wrapped) {
        Py_DECREF(wrapped);
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    if (f->signature) return Py_NewRef(f->signature);
    try {
        f->signature = build_signature(*f->data).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    return Py_NewRef(f->signature);
}

int native_function_set_signature(PyObject *op, PyObject *value, void *) {
    auto *f = (NativeFunctionObject *) op;
    Py_XSETREF(f->signature, Py_XNewRef(value));
    f->signature_assigned = value != nullptr;
    return 0;
}

PyObject *native_function_get_annotations(PyObject *op, void *) {
    auto *f = (NativeFunctionObject *) op;
    if (!f->annotations) {
        PyObject *ann = PyDict_New();
        if (!ann) return nullptr;
        for (const Param &p : f->data->params)
            if (p.annotation.is_valid() && PyDict_SetItemString(ann, p.name.c_str(), p.annotation.ptr()) < 0) {
                Py_DECREF(ann);
                return nullptr;
            }
        if (f->data->returns.is_valid() && PyDict_SetItemString(ann, "return", f->data->returns.ptr()) < 0) {
            Py_DECREF(ann);
            return nullptr;
        }
        f->annotations = ann;
    }
    return Py_NewRef(f->annotations);
}

int native_function_set_annotations(PyObject *op, PyObject *value, void *) {
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(((NativeFunctionObject *) op)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject *native_function_get_str(PyObject *op, void *closure) {
    auto *f = (NativeFunctionObject *) op;
    return Py_NewRef(closure ? f->qualname : f->name);
}

int native_function_set_str(PyObject *op, PyObject *value, void *closure) {
    auto *f = (NativeFunctionObject *) op;
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", closure ? "__qualname__" : "__name__");
        return -1;
    }
    Py_SETREF(closure ? f->qualname : f->name, Py_NewRef(value));
    return 0;
}

/// The object that inspect.markcoroutinefunction stores; its private name differs between versions,
/// so it is read back from a marked probe. Deliberately leaked: it lives as long as inspect.
PyObject *coroutine_mark() {
    static PyObject *mark = nullptr;
    if (!mark) {
        try {
            nb::object probe = import_from("types", "SimpleNamespace")();
            import_from("inspect", "markcoroutinefunction")(probe);
            mark = nb::object(probe.attr("_is_coroutine_marker")).release().ptr();
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
    }
    return Py_NewRef(mark);
}

// inspect.iscoroutinefunction honours this marker. It is served from the type, not the __dict__,
// so functools.wraps does not copy it onto a synchronous wrapper.
PyObject *native_function_get_coroutine_marker(PyObject *op, void *) {
    auto *f = (NativeFunctionObject *) op;
    PyObject *mark = nullptr;
    if (own_attribute(f, "_is_coroutine_marker", &mark) < 0 || mark) return mark;
    if (f->data->coro_impl) return coroutine_mark();
    PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
    return nullptr;
}

int native_function_set_coroutine_marker(PyObject *op, PyObject *value, void *) {
    auto *f = (NativeFunctionObject *) op;
    return set_own_attribute(f, "_is_coroutine_marker", value);
}

// What a `def` would show: the defaults of the positional parameters (None when there are none) and of
// the keyword-only ones.
PyObject *native_function_get_defaults(PyObject *op, void *) {
    const FunctionData &d = *((NativeFunctionObject *) op)->data;
    PyObject *defaults = PyList_New(0);
    if (!defaults) return nullptr;
    for (size_t i = 0; i < d.n_positional; ++i)
        if (d.params[i].default_value.is_valid() && PyList_Append(defaults, d.params[i].default_value.ptr()) < 0) {
            Py_DECREF(defaults);
            return nullptr;
        }
    if (PyList_GET_SIZE(defaults) == 0) {
        Py_DECREF(defaults);
        Py_RETURN_NONE;
    }
    PyObject *tuple = PyList_AsTuple(defaults);
    Py_DECREF(defaults);
    return tuple;
}

PyObject *native_function_get_kwdefaults(PyObject *op, void *) {
    const FunctionData &d = *((NativeFunctionObject *) op)->data;
    PyObject *kwdefaults = nullptr;
    for (const Param &p : d.params) {
        if (p.kind != ParamKind::keyword_only || !p.default_value.is_valid()) continue;
        if (!kwdefaults && !(kwdefaults = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(kwdefaults, p.name.c_str(), p.default_value.ptr()) < 0) {
            Py_DECREF(kwdefaults);
            return nullptr;
        }
    }
    return kwdefaults ? kwdefaults : Py_NewRef(Py_None);
}

PyObject *native_function_get_type_params(PyObject *op, void *) {
    auto *f = (NativeFunctionObject *) op;
    PyObject *params = nullptr;
    if (own_attribute(f, "__type_params__", &params) < 0 || params) return params;
    return PyTuple_New(0);
}

int native_function_set_type_params(PyObject *op, PyObject *value, void *) {
    auto *f = (NativeFunctionObject *) op;
    if (!value || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    return set_own_attribute(f, "__type_params__", value);
}

PyObject *native_function_reduce(PyObject *op, PyObject *) {
    // Pickled by reference, like a `def` function: the qualified name looked up in __module__.
    return Py_NewRef(((NativeFunctionObject *) op)->qualname);
}

PyMethodDef native_function_methods[] = {{"__reduce__", native_function_reduce, METH_NOARGS, nullptr},
                                         {nullptr, nullptr, 0, nullptr}};

PyGetSetDef native_function_getset[] = {
    {"__name__", native_function_get_str, native_function_set_str, nullptr, nullptr},
    {"__qualname__", native_function_get_str, native_function_set_str, nullptr, (void *) 1},
    {"__signature__", native_function_get_signature, native_function_set_signature, nullptr, nullptr},
    {"__annotations__", native_function_get_annotations, native_function_set_annotations, nullptr, nullptr},
    {"__defaults__", native_function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", native_function_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__type_params__", native_function_get_type_params, native_function_set_type_params, nullptr, nullptr},
    {"_is_coroutine_marker", native_function_get_coroutine_marker, native_function_set_coroutine_marker, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef native_function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunctionObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunctionObject, vectorcall), Py_READONLY, nullptr},
    // Read-only as on a `def`, with the same error on assignment. typing.get_type_hints and
    // inspect.get_annotations evaluate string annotations in it.
    {"__globals__", Py_T_OBJECT_EX, offsetof(NativeFunctionObject, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The Python objects held by the declaration (defaults, annotations) are visited too: a default can
// refer back to the function's module.
template <class Visit>
int visit_fields(NativeFunctionObject *f, Visit &&visit) {
    PyObject **fields[] = {&f->dict, &f->name,        &f->qualname, &f->module,
                           &f->doc,  &f->annotations, &f->signature, &f->globals};
    for (PyObject **field : fields)
        if (int rc = visit(field)) return rc;
    return 0;
}

int native_function_tp_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *f = (NativeFunctionObject *) op;
    Py_VISIT(Py_TYPE(op));
    if (int rc = visit_fields(f, [&](PyObject **field) { return *field ? visit(*field, arg) : 0; })) return rc;
    if (f->data) {
        for (const Param &p : f->data->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(f->data->returns.ptr());
        if (f->data->kept)
            if (int rc = f->data->kept->traverse(visit, arg)) return rc;
    }
    return 0;
}

int native_function_tp_clear(PyObject *op) {
    auto *f = (NativeFunctionObject *) op;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->globals);  // the module's namespace holds the function: the usual cycle
    if (f->data && f->data->kept && !f->data->kept_cleared) {
        f->data->kept_cleared = true;
        f->data->kept->clear();
    }
    return 0;
}

void native_function_tp_dealloc(PyObject *op) {
    auto *f = (NativeFunctionObject *) op;
    PyObject_GC_UnTrack(op);
    if (f->weakreflist) PyObject_ClearWeakRefs(op);
    visit_fields(f, [](PyObject **field) {
        Py_CLEAR(*field);
        return 0;
    });
    delete std::exchange(f->data, nullptr);
    PyTypeObject *tp = Py_TYPE(op);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyType_Slot native_function_slots[] = {
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) native_function_descr_get},
    {Py_tp_repr, (void *) native_function_repr},
    {Py_tp_methods, native_function_methods},
    {Py_tp_getset, native_function_getset},
    {Py_tp_members, native_function_members},
    {Py_tp_traverse, (void *) native_function_tp_traverse},
    {Py_tp_clear, (void *) native_function_tp_clear},
    {Py_tp_dealloc, (void *) native_function_tp_dealloc},
    {0, nullptr}};

PyType_Spec native_function_spec = {"vexa_core.function", sizeof(NativeFunctionObject), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                        Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    native_function_slots};

// ---- __module__ and __doc__ of the function type ----

// A function's own __module__ and __doc__ must reach every reader, object.__getattribute__ included
// (pydoc and help() read docstrings that way), so the type holds data descriptors under those names.
// Yet the type's own must stay text: the interpreter returns a heap type's __module__ from its dict
// unchanged and its __doc__ through __get__(None, type), and tools that walk modules (stub generators
// among them) expect strings there. So each descriptor is itself a str, the type's own value, and
// gives itself when read from the type.

PyTypeObject *text_attribute_type = nullptr;  // deliberately leaked heap type, made once
PyObject *module_attribute = nullptr;         // deliberately leaked: the type's __module__, "vexa_core"
PyObject *doc_attribute = nullptr;            // deliberately leaked: the type's __doc__

/// The slot of `obj` that `descriptor` stands for, or null when `obj` is no native function.
PyObject **text_attribute_slot(PyObject *descriptor, PyObject *obj) {
    if (!obj || !Py_IS_TYPE(obj, function_type)) return nullptr;
    auto *f = (NativeFunctionObject *) obj;
    return descriptor == module_attribute ? &f->module : &f->doc;
}

PyObject *text_attribute_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    PyObject **slot = text_attribute_slot(self, obj);
    if (!slot) return Py_NewRef(self);
    return Py_NewRef(*slot ? *slot : Py_None);
}

/// Deleting either attribute leaves None, as on a `def` function.
int text_attribute_descr_set(PyObject *self, PyObject *obj, PyObject *value) {
    PyObject **slot = text_attribute_slot(self, obj);
    if (!slot) {
        try {
            raise_format(PyExc_TypeError, "descriptor '%s' for 'function' objects doesn't apply to a '%U' object",
                         self == module_attribute ? "__module__" : "__doc__", printed_type_name(obj).ptr());
        } catch (...) {
            set_error_from_current_exception();
        }
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value ? value : Py_None));
    return 0;
}

/// Pickled, copied and deep-copied as the plain string it stands for: the type itself cannot be made
/// from Python, and a copy is only ever read as text.
PyObject *text_attribute_reduce(PyObject *self, PyObject *) {
    PyObject *text = PyUnicode_FromObject(self);
    if (!text) return nullptr;
    return Py_BuildValue("(O(N))", (PyObject *) &PyUnicode_Type, text);
}

PyMethodDef text_attribute_methods[] = {{"__reduce__", text_attribute_reduce, METH_NOARGS, nullptr},
                                        {nullptr, nullptr, 0, nullptr}};

PyType_Slot text_attribute_slots[] = {{Py_tp_descr_get, (void *) text_attribute_descr_get},
                                      {Py_tp_descr_set, (void *) text_attribute_descr_set},
                                      {Py_tp_methods, text_attribute_methods},
                                      {0, nullptr}};

PyType_Spec text_attribute_spec = {"vexa_core.function_attribute", 0, 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   text_attribute_slots};

/// One descriptor with the text `value`. str's own constructor makes it: the type refuses to be called.
PyObject *make_text_attribute(const char *value) {
    nb::object args = nb::make_tuple(nb::str(value));
    return steal(PyUnicode_Type.tp_new(text_attribute_type, args.ptr(), nullptr)).release().ptr();
}

}  // namespace

nb::object detail::make_function(FunctionSpec &&spec, Impl &&impl, CoroImpl &&coro_impl,
                                 std::unique_ptr<KeptState> kept) {
    // Args records which parameters were passed in one 64-bit mask.
    if (spec.params.size() > 64) raise(PyExc_TypeError, "a native function takes at most 64 parameters");
    auto data = std::make_unique<FunctionData>();
    data->params = std::move(spec.params);
    data->returns = std::move(spec.returns);
    data->impl = std::move(impl);
    data->coro_impl = std::move(coro_impl);
    data->kept = std::move(kept);
    for (size_t i = 0; i < data->params.size(); ++i) {
        const Param &p = data->params[i];
        PyObject *name = PyUnicode_InternFromString(p.name.c_str());
        if (!name) raise_pending();
        data->names.push_back(nb::steal(name));
        if (p.kind == ParamKind::positional_only || p.kind == ParamKind::positional_or_keyword) ++data->n_positional;
        if (p.kind == ParamKind::var_positional) data->var_positional = (ssize_t) i;
        if (p.kind == ParamKind::var_keyword) data->var_keyword = (ssize_t) i;
    }
    nb::object module = spec.module.is_valid() ? spec.module : executing_module_name();
    // The module's own namespace, not a copy, as for a `def`. A function named after a module that is
    // not loaded (one made while the package itself is being created) gets an empty namespace of its
    // own: a `def` always has one, and its string annotations then resolve to nothing, as before.
    nb::object globals = spec.globals.is_valid() ? spec.globals : defining_namespace(module);
    if (!globals.is_valid()) globals = nb::dict();
    auto *f = PyObject_GC_New(NativeFunctionObject, function_type);
    if (!f) raise_pending();
    f->vectorcall = native_function_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->name = PyUnicode_FromString(spec.name.c_str());
    f->qualname = PyUnicode_FromString((spec.qualname.empty() ? spec.name : spec.qualname).c_str());
    f->module = Py_NewRef(module.is_valid() ? module.ptr() : Py_None);
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    f->globals = globals.release().ptr();
    f->annotations = nullptr;
    f->signature = nullptr;
    f->data = data.release();
    f->signature_assigned = false;
    PyObject_GC_Track((PyObject *) f);
    nb::object result = nb::steal((PyObject *) f);
    if (!f->name || !f->qualname || !f->doc) raise_pending();
    return result;
}

void detail::bind_in_scope(nb::handle scope, nb::handle f) {
    if (PyDict_Check(scope.ptr()))
        check(PyDict_SetItem(scope.ptr(), ((NativeFunctionObject *) f.ptr())->name, f.ptr()));
    else
        check(PyObject_SetAttr(scope.ptr(), ((NativeFunctionObject *) f.ptr())->name, f.ptr()));
}

nb::object function(FunctionSpec spec, Impl impl) {
    return detail::make_function(std::move(spec), std::move(impl), {}, nullptr);
}

nb::object coroutine_function(FunctionSpec spec, CoroImpl impl) {
    return detail::make_function(std::move(spec), {}, std::move(impl), nullptr);
}

nb::object def(nb::handle scope, FunctionSpec spec, Impl impl) {
    nb::object f = function(std::move(spec), std::move(impl));
    detail::bind_in_scope(scope, f);
    return f;
}

nb::object def_async(nb::handle scope, FunctionSpec spec, CoroImpl impl) {
    nb::object f = coroutine_function(std::move(spec), std::move(impl));
    detail::bind_in_scope(scope, f);
    return f;
}

void record_overloads(nb::handle module, const char *qualname, std::initializer_list<nb::handle> forms) {
    nb::object typing = import("typing");
    nb::object registry = nb::getattr(typing, "_overload_registry", nb::none());
    if (registry.is_none()) return;
    nb::object by_line = registry[module][nb::str(qualname)];
    int line = 0;
    for (nb::handle form : forms) by_line[nb::int_(line++)] = form;
}

bool is_native_function(nb::handle o) noexcept { return Py_IS_TYPE(o.ptr(), function_type); }

nb::object replaced_method(nb::handle obj, nb::handle name, nb::handle own) {
    nb::object found = steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
    return is_method_of(found, own, obj) ? nb::object() : found;
}
PyTypeObject *native_function_type() noexcept { return function_type; }


void init_functions(nb::module_ &) {
    if (function_type) return;
    function_type = (PyTypeObject *) steal(PyType_FromSpec(&native_function_spec)).release().ptr();
    nb::object base = type_object(&PyUnicode_Type);
    text_attribute_type =
        (PyTypeObject *) steal(PyType_FromSpecWithBases(&text_attribute_spec, base.ptr())).release().ptr();
    module_attribute = make_text_attribute("vexa_core");
    doc_attribute =
        make_text_attribute("A function of vexa_core implemented natively; it behaves as a `def` function.");
    nb::object dict = steal(PyType_GetDict(function_type));
    check(PyDict_SetItemString(dict.ptr(), "__module__", module_attribute));
    check(PyDict_SetItemString(dict.ptr(), "__doc__", doc_attribute));
    PyType_Modified(function_type);
}

}  // namespace vx
