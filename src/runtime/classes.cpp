// runtime/classes.cpp: classes made the way Python makes them, by calling the metaclass
#include "runtime/classes.h"

#include "runtime/modules.h"

#include <vector>

namespace vx {

ClassBuilder::ClassBuilder(std::string name, nb::handle bases, const char *doc, std::string qualname)
    : name_(std::move(name)), qualname_(qualname.empty() ? name_ : std::move(qualname)), bases_(nb::borrow(bases)) {
    if (!PyTuple_Check(bases_.ptr())) bases_ = nb::tuple(bases_);
    ns_["__module__"] = executing_module_name();
    ns_["__qualname__"] = nb::str(qualname_.c_str());
    if (doc) ns_["__doc__"] = nb::str(doc);
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::keyword(const char *name, nb::handle value) {
    keywords_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::annotate(const char *name, nb::handle annotation, nb::handle value) {
    annotations_[name] = annotation;
    if (value.is_valid()) ns_[name] = value;
    return *this;
}

nb::object ClassBuilder::method(FunctionSpec spec, Impl impl) {
    if (spec.qualname.empty()) spec.qualname = qualname_ + "." + spec.name;
    return def(ns_, std::move(spec), std::move(impl));
}

nb::object ClassBuilder::async_method(FunctionSpec spec, CoroImpl impl) {
    if (spec.qualname.empty()) spec.qualname = qualname_ + "." + spec.name;
    return def_async(ns_, std::move(spec), std::move(impl));
}

ClassBuilder &ClassBuilder::decorate(const char *name, nb::handle decorator) {
    ns_[name] = decorator(ns_[name]);
    return *this;
}

nb::object ClassBuilder::class_cell() {
    if (nb::object existing = dict_get(ns_, nb::str("__classcell__")); existing.is_valid()) return existing;
    nb::object cell = steal(PyCell_New(nullptr));
    ns_["__classcell__"] = cell;
    return cell;
}

nb::object super_of(nb::handle class_cell, nb::handle obj) {
    nb::object cls = nb::steal(PyCell_Get(class_cell.ptr()));
    if (!cls.is_valid()) raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    PyObject *args[] = {cls.ptr(), obj.ptr()};
    return steal(PyObject_Vectorcall((PyObject *) &PySuper_Type, args, 2, nullptr));
}

nb::object class_attribute(nb::handle type, nb::handle name, nb::handle after) {
    // The walk goes on over the MRO it started with, as the interpreter's own look-up does, though a
    // key's __eq__ may assign __bases__ meanwhile.
    nb::object mro = type_mro(type);
    Py_ssize_t n = mro.is_valid() ? PyTuple_GET_SIZE(mro.ptr()) : 0, i = 0;
    if (after.is_valid()) {
        while (i < n && !sequence_item(mro, i).is(after)) ++i;
        ++i;
    }
    for (; i < n; ++i) {
        nb::object dict = steal(PyType_GetDict((PyTypeObject *) sequence_item(mro, i).ptr()));
        if (nb::object attr = dict_get(dict, name); attr.is_valid()) return attr;
    }
    return nb::object();
}

nb::object bound_attribute(nb::handle attr, nb::handle obj) {
    nb::object attr_type = type_of(attr);
    descrgetfunc get = ((PyTypeObject *) attr_type.ptr())->tp_descr_get;
    if (!get) return nb::borrow(attr);
    // Held across the call: __get__'s own look-up can run Python code that assigns obj.__class__.
    nb::object type = type_of(obj);
    return steal(get(attr.ptr(), obj.ptr(), type.ptr()));
}

nb::object call_super(nb::handle class_cell, nb::handle self, nb::handle name, std::initializer_list<nb::handle> args) {
    nb::object cls = nb::steal(PyCell_Get(class_cell.ptr()));  // null in an empty cell, which super_of reports
    nb::object found = cls.is_valid() ? class_attribute(type_of(self), name, cls) : nb::object();
    PyObject *stack[8];
    if (!found.is_valid() || args.size() + 1 > std::size(stack)) {
        // Not found (the super object raises the usual AttributeError) or a long argument list.
        nb::object method = steal(PyObject_GetAttr(super_of(class_cell, self).ptr(), name.ptr()));
        std::vector<PyObject *> long_stack;
        for (nb::handle a : args) long_stack.push_back(a.ptr());
        return steal(PyObject_Vectorcall(method.ptr(), long_stack.data(), long_stack.size(), nullptr));
    }
    size_t k = 0;
    if (PyFunction_Check(found.ptr()) || is_native_function(found))
        stack[k++] = self.ptr();
    else
        found = bound_attribute(found, self);
    for (nb::handle a : args) stack[k++] = a.ptr();
    return steal(PyObject_Vectorcall(found.ptr(), stack, k, nullptr));
}

namespace {

bool holds_native_function(const nb::dict &ns) {
    Py_ssize_t pos = 0;
    nb::object key, value;
    while (dict_next(ns, pos, key, value))
        if (is_native_function(value)) return true;
    return false;
}

bool is_pydantic_metaclass(nb::handle meta) {
    // Only when pydantic is already loaded: a class that is no model never imports it.
    if (!dict_get(loaded_modules(), nb::str("pydantic")).is_valid()) return false;
    nb::object model_meta = import_from("pydantic._internal._model_construction", "ModelMetaclass");
    return check(PyObject_IsSubclass(meta.ptr(), model_meta.ptr())) == 1;
}

/// pydantic takes any namespace value that is not a `def` function (or another type it knows) for a
/// field without annotation; native methods are functions, so the model's configuration says so.
void ignore_native_functions(nb::handle ns) {
    nb::object type = nb::borrow((PyObject *) native_function_type());
    nb::object config = nb::steal(PyObject_GetItem(ns.ptr(), nb::str("model_config").ptr()));
    if (!config.is_valid()) {
        PyErr_Clear();
        config = nb::dict();
    } else {
        config = steal(PyDict_Copy(config.ptr()));
    }
    nb::object ignored = nb::tuple(config.attr("get")("ignored_types", nb::tuple()));
    if (!contains(ignored, type)) ignored = ignored + nb::make_tuple(type);
    config["ignored_types"] = ignored;
    ns["model_config"] = config;
}

}  // namespace

nb::object ClassBuilder::build() {
    nb::module_ types = import("types");
    nb::object resolved = types.attr("resolve_bases")(bases_);
    // Unpacked and passed on as types.new_class does, so a replaced prepare_class may return any iterable of
    // three whose keywords are any mapping.
    auto [meta, ns, kwds] = unpacked<3>(types.attr("prepare_class")(name_.c_str(), resolved, keywords_));
    // __annotations__ first, so a namespace from __prepare__ sees it before the attributes it annotates.
    if (PyDict_GET_SIZE(annotations_.ptr()) > 0) ns["__annotations__"] = annotations_;
    // A namespace's __setitem__ is Python code: each entry is held while it is stored.
    for (nb::handle item : nb::iter(ns_.attr("items")())) ns[sequence_item(item, 0)] = sequence_item(item, 1);
    if (!resolved.is(bases_)) ns["__orig_bases__"] = bases_;
    if (holds_native_function(ns_) && is_pydantic_metaclass(meta)) ignore_native_functions(ns);
    nb::object args = nb::make_tuple(name_.c_str(), resolved, ns);
    return call_with_mapping(meta, args, kwds);
}

namespace {

template <class Members>
nb::object functional_enum(const char *kind, const char *name, const Members &members, const char *doc) {
    nb::list pairs;
    for (const auto &[member, value] : members) pairs.append(nb::make_tuple(member, value));
    nb::object base = import_from("enum", kind);
    nb::object cls = base(name, pairs, nb::arg("module") = executing_module_name(), nb::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = nb::str(doc);
    return cls;
}

}  // namespace

nb::object int_enum(const char *name, std::initializer_list<std::pair<const char *, long>> members, const char *doc) {
    return functional_enum("IntEnum", name, members, doc);
}

nb::object str_enum(const char *name, std::initializer_list<std::pair<const char *, const char *>> members,
                    const char *doc) {
    return functional_enum("StrEnum", name, members, doc);
}

nb::object exception_class(const char *name, nb::handle base, const char *doc, std::string qualname) {
    return ClassBuilder(name, nb::make_tuple(base), doc, std::move(qualname)).build();
}

}  // namespace vx
