// vexa_core.schema.dynamic_component: components built per run from lazily bound constructor arguments
#include <memory>
#include <vector>

#include "runtime/globals.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

const char *const MISSING_BINDING = "Missing required runtime binding: ";
const char *const FN_NOT_CALLABLE = "Invalid init_kwargs binding for resolver: fn must be callable";
const char *const BAD_ARG_NAME = "Invalid init_kwargs binding for resolver: arg_name must be str, list[str], or None";

/// The module namespace, read at call time so a patched module attribute is seen, the interned names
/// the functions look up, and the module's own constants.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object unsafe;                        // _UNSAFE
    nb::object runtime_mode, async_mode;      // LazyMode.RUNTIME, LazyMode.ASYNC_RESOLVER
    nb::object tags[8];                       // the sort-key tags 0..7 as ints
    nb::object tuple_tag = interned("tuple"), list_tag = interned("list");
    nb::object set_tag = interned("set"), dict_tag = interned("dict"), none_text = interned("none");
    nb::object items = interned("items"), sort = interned("sort"), key = interned("key");
    nb::object mode = interned("_mode"), runtime_name = interned("_runtime_name"), fn = interned("_fn");
    nb::object arg_name = interned("_arg_name");
    nb::object inspect = interned("inspect"), lazy = interned("Lazy"), lazy_mode = interned("LazyMode");
    nb::object set_key_fn, pair_key_fn;  // key functions of the set and dict sorts
    nb::object canonicalize_fn = interned("_canonicalize_for_cache"), component = interned("Component");
    nb::object asyncio = interned("asyncio"), ordered_dict = interned("OrderedDict");
    nb::object resolve = interned("resolve"), run = interned("run");
    nb::object component_class = interned("_component_class"), init_kwargs = interned("_init_kwargs");
    nb::object cache_instances = interned("_cache_instances"), cache_size = interned("_cache_size");
    nb::object instance_cache = interned("_instance_cache"), cache_locks = interned("_cache_locks");
    nb::object cache_locks_guard = interned("_cache_locks_guard");
    nb::object resolve_init_kwargs = interned("_resolve_init_kwargs");
    nb::object resolve_or_create = interned("_resolve_or_create_inner_component");
    nb::object get_cache_lock = interned("_get_cache_lock"), cleanup_cache_lock = interned("_cleanup_cache_lock");
    nb::object build_cache_key = interned("_build_cache_key"), build_inner = interned("_build_inner_component");
    nb::object acquire = interned("acquire"), release = interned("release"), locked = interned("locked");
    nb::object get = interned("get"), move_to_end = interned("move_to_end"), popitem = interned("popitem");
    nb::object pop = interned("pop"), lock = interned("Lock"), gather = interned("gather");
    nb::object isawaitable = interned("isawaitable");
    // The functions as this module made them: while an object still resolves a name to one of these, a
    // call runs its C++ body directly instead of going through a new coroutine or a Python call.
    nb::object own_canonicalize, own_resolve, own_resolve_init_kwargs, own_resolve_or_create, own_get_cache_lock;
    nb::object own_cleanup_cache_lock, own_build_cache_key, own_build_inner;

    template <class V>
    void visit(V &&v) {
        ModuleGlobals::visit(v);
        for (nb::object &tag : tags) v(tag);
        for (nb::object *f : {&unsafe, &runtime_mode, &async_mode, &set_key_fn, &pair_key_fn, &own_canonicalize,
                              &own_resolve, &own_resolve_init_kwargs, &own_resolve_or_create, &own_get_cache_lock,
                              &own_cleanup_cache_lock, &own_build_cache_key, &own_build_inner})
            v(*f);
    }
};
using GlobalsRef = State<const Globals>;

// ---- canonical sort keys ----

nb::object canonical_sort_key(const Globals &g, nb::handle value);

/// The tuple of the sort keys of the items of `items` (a tuple), in order.
nb::object sort_keys_of(const Globals &g, nb::handle items) {
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    nb::object keys = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(keys.ptr(), i, canonical_sort_key(g, sequence_item(items, i)).release().ptr());
    return keys;
}

/// The text of a tagged form when `first` is one of the four tags (an equality test, as `in` makes it).
bool is_container_tag(const Globals &g, nb::handle first) {
    if (!PyUnicode_Check(first.ptr())) return false;
    for (const nb::object *tag : {&g.tuple_tag, &g.list_tag, &g.set_tag, &g.dict_tag})
        if (check(PyObject_RichCompareBool(first.ptr(), tag->ptr(), Py_EQ))) return true;
    return false;
}

nb::object canonical_sort_key(const Globals &g, nb::handle value) {
    PyObject *v = value.ptr();
    // The primitive tags go by exact type: a subclass instance has none.
    int primitive = value.is_none()                    ? 0
                    : Py_IS_TYPE(v, &PyBool_Type)      ? 1
                    : Py_IS_TYPE(v, &PyLong_Type)      ? 2
                    : Py_IS_TYPE(v, &PyFloat_Type)     ? 3
                    : Py_IS_TYPE(v, &PyUnicode_Type)   ? 4
                    : Py_IS_TYPE(v, &PyBytes_Type)     ? 5
                                                       : -1;
    if (primitive == 0) return nb::make_tuple(g.tags[0], g.none_text);
    if (primitive > 0) return nb::make_tuple(g.tags[primitive], value);
    if (!PyTuple_Check(value.ptr())) raise(PyExc_TypeError, "Unsupported canonical value type");
    RecursionGuard guard(" while computing a canonical sort key");
    if (PyTuple_GET_SIZE(value.ptr()) == 2 && is_container_tag(g, sequence_item(value, 0))) {
        nb::object tag = sequence_item(value, 0), payload = sequence_item(value, 1);
        if (!PyTuple_Check(payload.ptr())) raise(PyExc_TypeError, "Unsupported canonical payload shape");
        if (!check(PyObject_RichCompareBool(tag.ptr(), g.dict_tag.ptr(), Py_EQ)))
            return nb::make_tuple(g.tags[6], tag, sort_keys_of(g, payload));
        nb::list pair_keys;
        Py_ssize_t n = PyTuple_GET_SIZE(payload.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object pair = sequence_item(payload, i);
            if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) continue;
            nb::object first = canonical_sort_key(g, sequence_item(pair, 0));
            pair_keys.append(nb::make_tuple(first, canonical_sort_key(g, sequence_item(pair, 1))));
        }
        if ((Py_ssize_t) nb::len(pair_keys) < n) raise(PyExc_TypeError, "Unsupported canonical dict pair shape");
        return nb::make_tuple(g.tags[6], tag, steal(PyList_AsTuple(pair_keys.ptr())));
    }
    return nb::make_tuple(g.tags[7], sort_keys_of(g, value));
}

// ---- canonicalisation ----

nb::object canonicalize(const Globals &g, nb::handle value, bool in_key);

/// Whether every item of `items` has the exact type `type`. Distinct members of a set, or distinct
/// keys of a dict, of one such type (str, int) order by the type's own comparison exactly as their sort
/// keys would order them, and never compare equal, so the host can sort them directly.
bool all_of_type(nb::handle items, PyTypeObject *type, bool pairs) {
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = sequence_item(items, i);
        if (pairs) item = sequence_item(item, 0);
        if (!Py_IS_TYPE(item.ptr(), type)) return false;
    }
    return true;
}

/// Sorts canonical members (or, with `pairs`, (key, value) pairs by their keys) ascending by sort key,
/// stably, as `list.sort(key=...)` does: every key computed once, the values never compared.
void sort_canonical(const Globals &g, nb::handle items, bool pairs) {
    if (all_of_type(items, &PyUnicode_Type, pairs) || all_of_type(items, &PyLong_Type, pairs)) {
        check(PyList_Sort(items.ptr()));
        return;
    }
    nb::object sort = steal(PyObject_GetAttr(items.ptr(), g.sort.ptr()));
    nb::object names = nb::make_tuple(g.key);
    PyObject *args[] = {(pairs ? g.pair_key_fn : g.set_key_fn).ptr()};
    steal(PyObject_Vectorcall(sort.ptr(), args, 0, names.ptr()));
}

/// The items of `value` as a list, in the order its own iteration gives them (a subclass of tuple or
/// list may override it), as a Python loop over it would see them.
nb::object iterate(nb::handle value) {
    nb::list items;
    nb::object it = steal(PyObject_GetIter(value.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) check(PyList_Append(items.ptr(), nb::steal(item).ptr()));
    if (PyErr_Occurred()) raise_pending();
    return items;
}

/// ("tuple" | "list", canonical items), or _UNSAFE when any item is unsafe. Every element is
/// canonicalised, also after an unsafe one, so that an error of a later element still surfaces.
nb::object canonical_sequence(const Globals &g, nb::handle value, nb::handle tag, bool in_key) {
    nb::object source = PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr()) ? nb::borrow(value)
                                                                                          : iterate(value);
    nb::list items;
    bool unsafe = false;
    // Index by index with the length read afresh: a nested subclass's own iteration may change a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(source.ptr()); ++i) {
        nb::object item = sequence_item(source, i);
        nb::object canonical = canonicalize(g, item, in_key);
        unsafe |= canonical.is(g.unsafe);
        check(PyList_Append(items.ptr(), canonical.ptr()));
    }
    if (unsafe) return g.unsafe;
    return nb::make_tuple(tag, steal(PyList_AsTuple(items.ptr())));
}

/// ("set", members sorted by sort key), or _UNSAFE. Members stand in a hashed position, where only
/// the exact primitive types have a sort key: a subclass instance there (an enumeration member) cannot
/// be ordered, so it makes the value unsafe rather than failing the caller.
nb::object canonical_set(const Globals &g, nb::handle value) {
    nb::list items;
    bool unsafe = false;
    nb::object it = steal(PyObject_GetIter(value.ptr()));
    while (PyObject *member = PyIter_Next(it.ptr())) {
        nb::object canonical = canonicalize(g, nb::steal(member), true);
        unsafe |= canonical.is(g.unsafe);
        check(PyList_Append(items.ptr(), canonical.ptr()));
    }
    if (PyErr_Occurred()) raise_pending();
    if (unsafe) return g.unsafe;
    sort_canonical(g, items, false);
    return nb::make_tuple(g.set_tag, steal(PyList_AsTuple(items.ptr())));
}

[[noreturn, gnu::cold]] void raise_dict_changed() {
    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
}


/// ("dict", (key, value) pairs sorted by key), or _UNSAFE at the first unsafe entry. Keys stand in a
/// hashed position (see canonical_set); values inherit the position of the dict itself.
nb::object canonical_dict(const Globals &g, nb::handle value, bool in_key) {
    nb::list pairs;
    auto add = [&](nb::handle key, nb::handle item) {
        nb::object canonical_key = canonicalize(g, key, true);
        nb::object canonical_value = canonicalize(g, item, in_key);
        if (canonical_key.is(g.unsafe) || canonical_value.is(g.unsafe)) return false;
        check(PyList_Append(pairs.ptr(), nb::make_tuple(canonical_key, canonical_value).ptr()));
        return true;
    };
    if (PyDict_CheckExact(value.ptr())) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(value.ptr());
        nb::object key, item;
        while (dict_next(value, pos, key, item)) {
            if (!add(key, item)) return g.unsafe;
            if (PyDict_GET_SIZE(value.ptr()) != size) raise_dict_changed();
        }
    } else {
        nb::object view = steal(PyObject_CallMethodNoArgs(value.ptr(), g.items.ptr()));
        nb::object it = steal(PyObject_GetIter(view.ptr()));
        while (PyObject *entry = PyIter_Next(it.ptr())) {
            auto [key, item] = unpack_two(nb::steal(entry));
            if (!add(key, item)) return g.unsafe;
        }
        if (PyErr_Occurred()) raise_pending();
    }
    sort_canonical(g, pairs, true);
    return nb::make_tuple(g.dict_tag, steal(PyList_AsTuple(pairs.ptr())));
}

/// The canonical value of `value`, or _UNSAFE. `in_key`: the value stands inside a set member or a
/// dict key, where members are sorted and subclasses of the primitive types make the value unsafe.
nb::object canonicalize(const Globals &g, nb::handle value, bool in_key) {
    PyObject *v = value.ptr();
    if (value.is_none() || Py_IS_TYPE(v, &PyUnicode_Type) || Py_IS_TYPE(v, &PyLong_Type) ||
        Py_IS_TYPE(v, &PyBool_Type) || Py_IS_TYPE(v, &PyFloat_Type) || Py_IS_TYPE(v, &PyBytes_Type))
        return nb::borrow(value);
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr()) ||
        PyBytes_Check(value.ptr()))
        return in_key ? g.unsafe : nb::borrow(value);
    bool tuple = PyTuple_Check(value.ptr()), list = !tuple && PyList_Check(value.ptr());
    bool set = PyAnySet_Check(value.ptr()), dict = PyDict_Check(value.ptr());
    if (!(tuple || list || set || dict)) return g.unsafe;
    RecursionGuard guard(" while canonicalizing a cache key");
    if (tuple || list) return canonical_sequence(g, value, tuple ? g.tuple_tag : g.list_tag, in_key);
    if (set) return canonical_set(g, value);
    return canonical_dict(g, value, in_key);
}

// ---- Lazy ----

[[noreturn, gnu::cold]] void raise_missing_binding(nb::handle name) {
    nb::object text = steal(PyUnicode_FromFormat("%s%S", MISSING_BINDING, name.ptr()));
    raise_object(steal(PyObject_CallOneArg(PyExc_ValueError, text.ptr())));
}

nb::object lazy_init(const Globals &g, Args &a) {
    nb::handle self = a[0];
    check(PyObject_SetAttr(self.ptr(), g.mode.ptr(), a[1].ptr()));
    check(PyObject_SetAttr(self.ptr(), g.runtime_name.ptr(), a[2].ptr()));
    check(PyObject_SetAttr(self.ptr(), g.fn.ptr(), a[3].ptr()));
    check(PyObject_SetAttr(self.ptr(), g.arg_name.ptr(), a[4].ptr()));
    return nb::none();
}

bool is_non_empty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

void validate_resolver_inputs(nb::handle fn, nb::handle arg_name) {
    if (!PyCallable_Check(fn.ptr())) raise(PyExc_TypeError, FN_NOT_CALLABLE);
    if (arg_name.is_none() || is_non_empty_text(arg_name)) return;
    if (PyList_Check(arg_name.ptr())) {
        bool valid = true;
        for (nb::handle item : nb::iter(arg_name)) valid = valid && is_non_empty_text(item);
        if (valid) return;
    }
    raise(PyExc_TypeError, BAD_ARG_NAME);
}

/// The pair (value, {name}) of a binding read straight from the run arguments.
nb::object resolve_runtime(nb::handle name, nb::handle runtime_kwargs) {
    if (name.is_none() || !contains(runtime_kwargs, name)) raise_missing_binding(name);
    nb::object value = steal(PyObject_GetItem(runtime_kwargs.ptr(), name.ptr()));
    nb::object consumed = steal(PySet_New(nullptr));
    check(PySet_Add(consumed.ptr(), name.ptr()));
    return nb::make_tuple(value, consumed);
}

/// Calls a resolver binding's function with the run arguments that its `arg_name` selects, adding their
/// names to `consumed`.
nb::object call_resolver(const Globals &g, nb::handle self, nb::handle runtime_kwargs, nb::handle consumed) {
    nb::object fn = steal(PyObject_GetAttr(self.ptr(), g.fn.ptr()));
    if (fn.is_none()) raise(PyExc_TypeError, FN_NOT_CALLABLE);
    nb::object arg_name = steal(PyObject_GetAttr(self.ptr(), g.arg_name.ptr()));
    if (arg_name.is_none()) return steal(PyObject_CallNoArgs(fn.ptr()));
    if (PyUnicode_Check(arg_name.ptr())) {
        if (!contains(runtime_kwargs, arg_name)) raise_missing_binding(arg_name);
        check(PySet_Add(consumed.ptr(), arg_name.ptr()));
        nb::object value = steal(PyObject_GetItem(runtime_kwargs.ptr(), arg_name.ptr()));
        return steal(PyObject_CallOneArg(fn.ptr(), value.ptr()));
    }
    nb::object names = steal(PySequence_List(arg_name.ptr()));
    nb::list missing;
    for (nb::handle name : names)
        if (!contains(runtime_kwargs, name)) missing.append(name);
    if (nb::len(missing)) raise_missing_binding(nb::repr(missing));
    nb::dict call_kwargs;
    for (nb::handle name : names) {
        check(PySet_Add(consumed.ptr(), name.ptr()));
        call_kwargs[name] = steal(PyObject_GetItem(runtime_kwargs.ptr(), name.ptr()));
    }
    return call_with(fn, nb::tuple(), call_kwargs);
}

// The coroutines below keep what lives across an await in their parameters and Locals, and await
// temporaries or moved objects, so the collector sees everything a suspended resolution or run holds.

Task lazy_resolve(GlobalsRef g, Args a) {
    nb::handle self = a[0], runtime_kwargs = a[1];
    nb::object mode = steal(PyObject_GetAttr(self.ptr(), g->mode.ptr()));
    if (check(PyObject_RichCompareBool(mode.ptr(), g->runtime_mode.ptr(), Py_EQ)))
        co_return resolve_runtime(steal(PyObject_GetAttr(self.ptr(), g->runtime_name.ptr())), runtime_kwargs);
    Local<nb::object> consumed{steal(PySet_New(nullptr))};
    nb::object result = call_resolver(*g, self, runtime_kwargs, consumed);
    if (check(PyObject_RichCompareBool(mode.ptr(), g->async_mode.ptr(), Py_EQ)) &&
        is_true(call_method((*g)[g->inspect], g->isawaitable, result))) {
        nb::object awaited = co_await std::move(result);
        result = awaited;
    }
    co_return nb::make_tuple(result, consumed);
}

// ---- DynamicComponent ----

/// Raises the failure of a protected block, or that of its clean-up when that failed too, with the
/// block's failure as its context, as an exception raised in a `finally` clause carries it. The
/// failures are exception objects (null: none).
[[noreturn]] void raise_after_cleanup(nb::handle body, nb::handle cleanup) {
    if (body.is_valid() && cleanup.is_valid()) set_context(cleanup, body);
    reraise(cleanup.is_valid() ? cleanup : body);
}

/// The rest of `async with lock: return body()` once the lock is acquired, for a synchronous body: the
/// lock is released however the body ends.
template <class Body>
nb::object release_after(const Globals &g, nb::handle lock, Body body) {
    std::exception_ptr failure;
    nb::object result;
    try {
        result = body();
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    call_method(lock, g.release);
    if (failure) std::rethrow_exception(failure);
    return result;
}

nb::object dynamic_init(const Globals &g, Args &a) {
    nb::handle self = a[0], component_class = a[1], init_kwargs = a[2], cache_size = a[4];
    nb::object component = g[g.component];
    if (!PyType_Check(component_class.ptr()) || !check(PyObject_IsSubclass(component_class.ptr(), component.ptr())) ||
        component_class.is(component))
        raise(PyExc_TypeError, "component_class must be a concrete Component subtype");
    if (!init_kwargs.is_none() && !PyDict_Check(init_kwargs.ptr()))
        raise(PyExc_TypeError, "Invalid init_kwargs binding for 'init_kwargs': expected dict or None");
    if (!cache_size.is_none() && (!PyLong_Check(cache_size.ptr()) ||
                                  check(PyObject_RichCompareBool(cache_size.ptr(), nb::int_(0).ptr(), Py_LE))))
        raise(PyExc_TypeError, "Invalid init_kwargs binding for 'cache_size': expected positive int or None");
    auto set = [&](const nb::object &name, nb::handle value) {
        check(PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()));
    };
    set(g.component_class, component_class);
    set(g.init_kwargs, !init_kwargs.is_none() && is_true(init_kwargs)
                           ? steal(PyObject_CallOneArg((PyObject *) &PyDict_Type, init_kwargs.ptr()))
                           : nb::dict());
    set(g.cache_instances, a[3]);
    set(g.cache_size, cache_size);
    set(g.instance_cache, g[g.ordered_dict]());
    set(g.cache_locks, nb::dict());
    set(g.cache_locks_guard, call_method(g[g.asyncio], g.lock));
    return nb::none();
}

/// Sorts the configuration's bindings: plain values go straight into `resolved`; each Lazy binding
/// becomes a `(key, binding, resolution)` entry of the returned list, whose resolution (a coroutine) stays
/// None while the binding's resolution is this module's own reading of a run argument. `all_direct` tells
/// whether every entry is such a reading.
nb::list sort_bindings(const Globals &g, nb::handle self, nb::handle runtime_kwargs, nb::handle resolved,
                       bool &all_direct) {
    nb::list bindings;
    all_direct = true;
    nb::object lazy_class = g[g.lazy];
    nb::object init_kwargs = steal(PyObject_GetAttr(self.ptr(), g.init_kwargs.ptr()));
    nb::object entries = steal(PyObject_CallMethodNoArgs(init_kwargs.ptr(), g.items.ptr()));
    for (nb::handle entry : entries) {
        auto [key, value] = unpack_two(entry);
        if (!check(PyObject_IsInstance(value.ptr(), lazy_class.ptr()))) {
            check(PyDict_SetItem(resolved.ptr(), key.ptr(), value.ptr()));
            continue;
        }
        nb::object resolve = replaced_method(value, g.resolve, g.own_resolve);
        if (!resolve.is_valid()) {
            nb::object mode = steal(PyObject_GetAttr(value.ptr(), g.mode.ptr()));
            if (check(PyObject_RichCompareBool(mode.ptr(), g.runtime_mode.ptr(), Py_EQ))) {
                bindings.append(nb::make_tuple(key, value, nb::none()));
                continue;
            }
            resolve = steal(PyObject_GetAttr(value.ptr(), g.resolve.ptr()));
        }
        all_direct = false;
        bindings.append(nb::make_tuple(key, value, resolve(runtime_kwargs)));
    }
    return bindings;
}

/// `asyncio.gather(*resolutions)` over every binding, the direct ones resolved through `resolve` too.
nb::object gather_resolutions(const Globals &g, nb::handle bindings, nb::handle runtime_kwargs) {
    nb::list coroutines;
    for (nb::handle b : bindings) {
        nb::object resolution = b[2];
        coroutines.append(!resolution.is_none() ? resolution : nb::object(b[1].attr(g.resolve)(runtime_kwargs)));
    }
    return g[g.asyncio].attr(g.gather)(*coroutines);
}

Task resolve_init_kwargs(GlobalsRef g, nb::object self, nb::object runtime_kwargs) {
    Local<nb::dict> resolved;
    Local<nb::object> consumed{steal(PySet_New(nullptr))};
    bool all_direct = true;
    Local<nb::list> bindings{sort_bindings(*g, self, runtime_kwargs, resolved, all_direct)};
    if (bindings.size() == 0) co_return nb::make_tuple(resolved, consumed);
    Local<nb::object> results;
    if (all_direct) {
        // Bindings that only read a run argument call no resolver and never suspend: resolved in place, they
        // give what separate tasks would give, in the same order, without a round of the loop. Looking a
        // name up runs its __hash__, Python code that may change the list, so it is walked as Python walks it.
        nb::list direct;
        for (nb::handle b : nb::iter(bindings)) {
            nb::object name = steal(PyObject_GetAttr(nb::object(b[1]).ptr(), g->runtime_name.ptr()));
            direct.append(resolve_runtime(name, runtime_kwargs));
        }
        results = direct;
    } else {
        results = co_await gather_resolutions(*g, bindings, runtime_kwargs);
    }
    // By position, as `for i, (key, _) in enumerate(bindings): value, names = results[i]` reads them: the
    // list's length read afresh, and results that fall short raise IndexError.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bindings.ptr()); ++i) {
        nb::object binding = sequence_item(bindings, i);
        auto [value, names] = unpack_two(steal(PyObject_GetItem(results.ptr(), nb::int_(i).ptr())));
        resolved[nb::object(binding[0])] = value;
        for (nb::handle name : names) check(PySet_Add(consumed.ptr(), name.ptr()));
    }
    co_return nb::make_tuple(resolved, consumed);
}

nb::object build_cache_key(const Globals &g, nb::handle self, nb::handle resolved) {
    nb::object canonicalize_fn = g[g.canonicalize_fn];
    nb::object canonical = canonicalize_fn.is(g.own_canonicalize) ? canonicalize(g, resolved, false)
                                                                  : canonicalize_fn(resolved);
    if (canonical.is(g.unsafe)) return nb::none();
    return nb::make_tuple(steal(PyObject_GetAttr(self.ptr(), g.component_class.ptr())), canonical);
}

nb::object build_inner_component(const Globals &g, nb::handle self, nb::handle resolved) {
    nb::object component_class = steal(PyObject_GetAttr(self.ptr(), g.component_class.ptr()));
    nb::object instance = call_with_mapping(component_class, nb::tuple(), resolved);
    if (!check(PyObject_IsInstance(instance.ptr(), g[g.component].ptr())))
        raise(PyExc_TypeError, "Resolved object is not a Component");
    return instance;
}

/// `self.<name>(*args)`: through the replacement when a subclass or the instance replaced the member
/// `own_fn`, else through its C++ body `own`.
template <class Own>
nb::object call_member(nb::handle self, nb::handle name, nb::handle own_fn, Own own, nb::handle args) {
    if (nb::object method = replaced_method(self, name, own_fn); method.is_valid())
        return call_with(method, args, nb::handle());
    return own();
}

/// `self.<name>(*args)` through the member that a subclass or the instance put in place of `own_fn`:
/// its awaitable; null while the member is the one made here (then the caller awaits its C++ body).
nb::object call_replaced(nb::handle self, nb::handle name, nb::handle own_fn, nb::handle args) {
    nb::object method = replaced_method(self, name, own_fn);
    return method.is_valid() ? call_with(method, args, nb::handle()) : nb::object();
}

Task get_cache_lock(GlobalsRef g, nb::object self, nb::object cache_key) {
    Local<nb::object> guard{steal(PyObject_GetAttr(self.ptr(), g->cache_locks_guard.ptr()))};
    co_await call_method(guard, g->acquire);
    co_return release_after(*g, guard, [&]() -> nb::object {
        nb::object locks = steal(PyObject_GetAttr(self.ptr(), g->cache_locks.ptr()));
        nb::object current = call_method(locks, g->get, cache_key);
        if (!current.is_none()) return current;
        nb::object created = call_method((*g)[g->asyncio], g->lock);
        check(PyObject_SetItem(locks.ptr(), cache_key.ptr(), created.ptr()));
        return created;
    });
}

Task cleanup_cache_lock(GlobalsRef g, nb::object self, nb::object cache_key, nb::object cache_lock) {
    Local<nb::object> guard{steal(PyObject_GetAttr(self.ptr(), g->cache_locks_guard.ptr()))};
    co_await call_method(guard, g->acquire);
    release_after(*g, guard, [&]() -> nb::object {
        nb::object locks = steal(PyObject_GetAttr(self.ptr(), g->cache_locks.ptr()));
        nb::object current = call_method(locks, g->get, cache_key);
        // A lock that a run holds stays registered, and so does a newer lock registered for the key.
        if (current.is(cache_lock) && !is_true(call_method(cache_lock, g->locked)))
            call_method(locks, g->pop, cache_key, nb::none());
        return nb::none();
    });
    co_return nb::none();
}

/// The cached inner component for `cache_key`, or a new one stored as the most recently used, evicting
/// the least recently used entry when the cache outgrows its size. Runs under the key's lock.
nb::object cached_or_new(const Globals &g, nb::handle self, nb::handle cache_key, nb::handle resolved) {
    nb::object cache = steal(PyObject_GetAttr(self.ptr(), g.instance_cache.ptr()));
    nb::object cached = call_method(cache, g.get, cache_key);
    if (!cached.is_none()) {
        call_method(cache, g.move_to_end, cache_key);
        return cached;
    }
    nb::object component = call_member(self, g.build_inner, g.own_build_inner,
                                       [&] { return build_inner_component(g, self, resolved); },
                                       nb::make_tuple(resolved));
    check(PyObject_SetItem(cache.ptr(), cache_key.ptr(), component.ptr()));
    call_method(cache, g.move_to_end, cache_key);
    nb::object size = steal(PyObject_GetAttr(self.ptr(), g.cache_size.ptr()));
    if (!size.is_none() && check(PyObject_RichCompareBool(nb::int_(nb::len(cache)).ptr(), size.ptr(), Py_GT)))
        cache.attr(g.popitem)(nb::arg("last") = false);
    return component;
}

Task resolve_or_create_inner_component(GlobalsRef g, nb::object self, nb::object resolved) {
    auto build = [&] {
        return call_member(self, g->build_inner, g->own_build_inner,
                           [&] { return build_inner_component(*g, self, resolved); }, nb::make_tuple(resolved));
    };
    if (!is_true(steal(PyObject_GetAttr(self.ptr(), g->cache_instances.ptr())))) co_return build();
    Local<nb::object> cache_key{call_member(self, g->build_cache_key, g->own_build_cache_key,
                                            [&] { return build_cache_key(*g, self, resolved); },
                                            nb::make_tuple(resolved))};
    if (cache_key.is_none()) co_return build();

    Local<nb::object> cache_lock;
    {
        nb::object pending = call_replaced(self, g->get_cache_lock, g->own_get_cache_lock, nb::make_tuple(cache_key));
        if (pending.is_valid())
            cache_lock = co_await std::move(pending);
        else
            cache_lock = co_await get_cache_lock(g, self, cache_key);
    }
    Local<nb::object> failure, component;
    try {
        co_await call_method(cache_lock, g->acquire);
        component = release_after(*g, cache_lock, [&] { return cached_or_new(*g, self, cache_key, resolved); });
    } catch (nb::python_error &e) {
        failure = nb::borrow(exception_object(e));
    }
    // Also after a failure or a cancellation while waiting for the key's lock, as a `finally` clause.
    Local<nb::object> cleanup_failure;
    try {
        nb::object pending = call_replaced(self, g->cleanup_cache_lock, g->own_cleanup_cache_lock,
                                           nb::make_tuple(cache_key, cache_lock));
        if (pending.is_valid())
            co_await std::move(pending);
        else
            co_await cleanup_cache_lock(g, self, cache_key, cache_lock);
    } catch (nb::python_error &e) {
        cleanup_failure = nb::borrow(exception_object(e));
    }
    if (failure.is_valid() || cleanup_failure.is_valid()) raise_after_cleanup(failure, cleanup_failure);
    co_return component;
}

/// `inner.run(**forwarded)` with the run arguments that no binding consumed: the awaitable.
nb::object start_inner_run(const Globals &g, nb::handle inner, nb::handle kwargs, nb::handle consumed) {
    nb::dict forwarded;
    // Through the dict's own items iterator, which holds each pair and fails as a Python loop over
    // kwargs.items() does when the dict changes size: the run arguments were handed to replaceable
    // members, and the membership test may run Python code that changes them.
    nb::object items = call_method(kwargs, g.items);
    for (nb::handle item : items) {
        nb::object name = sequence_item(item, 0), value = sequence_item(item, 1);
        if (!contains(consumed, name)) forwarded[name] = value;
    }
    nb::object run = steal(PyObject_GetAttr(inner.ptr(), g.run.ptr()));
    return call_with(run, nb::tuple(), forwarded);
}

Task dynamic_run(GlobalsRef g, Args a) {
    nb::handle self = a[0], kwargs = a.kw();
    Local<nb::object> pair;
    {
        nb::object pending = call_replaced(self, g->resolve_init_kwargs, g->own_resolve_init_kwargs,
                                           nb::make_tuple(kwargs));
        if (pending.is_valid())
            pair = co_await std::move(pending);
        else
            pair = co_await resolve_init_kwargs(g, nb::borrow(self), nb::borrow(kwargs));
    }
    auto [resolved_value, consumed_value] = unpack_two(pair);
    Local<nb::object> resolved{resolved_value}, consumed{consumed_value};
    resolved_value.reset();
    consumed_value.reset();
    Local<nb::object> inner;
    {
        nb::object pending = call_replaced(self, g->resolve_or_create, g->own_resolve_or_create,
                                           nb::make_tuple(resolved));
        if (pending.is_valid())
            inner = co_await std::move(pending);
        else
            inner = co_await resolve_or_create_inner_component(g, nb::borrow(self), resolved);
    }
    nb::object result = co_await start_inner_run(*g, inner, kwargs, consumed);
    co_return result;
}

}  // namespace

void exec_schema_dynamic_component(nb::module_ &m) {
    m.doc() = "Dynamic runtime component wrapper and lazy constructor bindings.\n\nReferences:\n    NONE\n";
    m.attr("asyncio") = import("asyncio");
    m.attr("inspect") = import("inspect");
    from_import(m, "collections", {"OrderedDict"});
    from_import(m, "collections.abc", {"Awaitable", "Callable"});
    from_import(m, "enum", {"StrEnum"});
    from_import(m, "typing", {"Generic", "TypeVar", "cast"});
    from_import(m, "vexa_core.schema.component", {"Component"});

    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    nb::object type_var = m.attr("TypeVar");
    nb::object T = type_var("T");
    m.attr("T") = T;
    m.attr("ComponentT") = type_var("ComponentT", nb::arg("bound") = m.attr("Component"));
    m.attr("CanonicalValue") = type_object(&PyBaseObject_Type);
    globals->unsafe = steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type));
    m.attr("_UNSAFE") = globals->unsafe;
    m.attr("_PAIR_SIZE") = 2;
    nb::dict primitive_tags;
    nb::object primitive_types[] = {type_of(nb::none()),          type_object(&PyBool_Type),
                                    type_object(&PyLong_Type),    type_object(&PyFloat_Type),
                                    type_object(&PyUnicode_Type), type_object(&PyBytes_Type)};
    for (int i = 0; i < 8; ++i) globals->tags[i] = nb::int_(i);
    for (int i = 0; i < 6; ++i) primitive_tags[primitive_types[i]] = globals->tags[i];
    m.attr("_PRIMITIVE_SORT_TAGS") = primitive_tags;
    nb::dict module_annotations;
    module_annotations["_PRIMITIVE_SORT_TAGS"] = "dict[type[object], int]";
    m.attr("__annotations__") = module_annotations;

    nb::object lazy_mode = str_enum(
        "LazyMode", {{"RUNTIME", "runtime"}, {"RESOLVER", "resolver"}, {"ASYNC_RESOLVER", "async_resolver"}},
        "Supported resolution modes for `Lazy` bindings.");
    m.attr("LazyMode") = lazy_mode;
    globals->runtime_mode = lazy_mode.attr("RUNTIME");
    globals->async_mode = lazy_mode.attr("ASYNC_RESOLVER");

    // ---- canonicalisation functions ----
    const Globals *raw = globals.get();  // the key functions live in the Globals they point at
    globals->set_key_fn = function({.name = "_canonical_sort_key", .params = {arg("value")}},
                                   captures(raw), [](Args &a, const Globals * raw) { return canonical_sort_key(*raw, a[0]); });
    globals->pair_key_fn =
        function({.name = "<lambda>", .qualname = "_canonicalize_dict.<locals>.<lambda>", .params = {arg("pair")}},
                 captures(raw), [](Args &a, const Globals * raw) {
                     nb::object first = steal(PySequence_GetItem(a[0].ptr(), 0));
                     return canonical_sort_key(*raw, first);
                 });
    nb::str canonical("CanonicalValue");
    def(m,
        {.name = "_canonical_sort_key",
         .doc = "Returns the ordering key of a canonical value: primitives by kind then value, containers by tag "
                "then members.",
         .params = {arg("value").ann(canonical)},
         .returns = nb::str("tuple[object, ...]")},
        captures(g), [](Args &a, const GlobalsRef & g) { return canonical_sort_key(*g, a[0]); });
    def(m,
        {.name = "_canonicalize_sequence",
         .doc = "Canonicalises a tuple or list under `tag`, keeping the element order.",
         .params = {arg("value").ann(nb::str("tuple[object, ...] | list[object]")), arg("tag").ann(nb::str("str"))},
         .returns = canonical},
        captures(g), [](Args &a, const GlobalsRef & g) { return canonical_sequence(*g, a[0], a[1], false); });
    def(m,
        {.name = "_canonicalize_set_like",
         .doc = "Canonicalises a set or frozenset, its members sorted by their canonical sort keys.",
         .params = {arg("value").ann(nb::str("set[object] | frozenset[object]"))},
         .returns = canonical},
        captures(g), [](Args &a, const GlobalsRef & g) { return canonical_set(*g, a[0]); });
    def(m,
        {.name = "_canonicalize_dict",
         .doc = "Canonicalises a dict into (key, value) pairs sorted by the keys' canonical sort keys.",
         .params = {arg("value").ann(nb::str("dict[object, object]"))},
         .returns = canonical},
        captures(g), [](Args &a, const GlobalsRef & g) { return canonical_dict(*g, a[0], false); });
    def(m,
        {.name = "_canonicalize_for_cache",
         .doc = "Returns a deterministic, hashable form of `value` for cache keys, or `_UNSAFE` when it holds "
                "anything that cannot be represented.",
         .params = {arg("value").ann(nb::str("object"))},
         .returns = canonical},
        captures(g), [](Args &a, const GlobalsRef & g) { return canonicalize(*g, a[0], false); });

    // ---- Lazy ----
    nb::object static_method = type_object(&PyStaticMethod_Type);
    nb::object generic = m.attr("Generic");
    ClassBuilder lazy("Lazy", nb::make_tuple(generic[T]),
                      "Binding of one constructor argument that is resolved on every run.\n"
                      "\n"
                      "A binding reads a run argument directly (`from_runtime`) or computes the value with a "
                      "resolver function that receives selected run arguments (`resolver`, `async_resolver`). "
                      "Resolving it gives the value and the names of the run arguments it consumed.");
    nb::str none_ann("None");
    lazy.method({.name = "__init__",
                 .doc = "Stores the binding as given; use the factories to build a validated one.",
                 .params = {arg("self"), kwonly("mode").ann(nb::str("LazyMode")),
                            kwonly("runtime_name").ann(nb::str("str | None")) = nb::none(),
                            kwonly("fn").ann(nb::str("Callable[..., T | Awaitable[T]] | None")) = nb::none(),
                            kwonly("arg_name").ann(nb::str("str | list[str] | None")) = nb::none()},
                 .returns = none_ann},
                captures(g), [](Args &a, const GlobalsRef & g) { return lazy_init(*g, a); });
    lazy.method({.name = "from_runtime",
                 .doc = "Binds the argument to the run argument called `name`.",
                 .params = {arg("name").ann(nb::str("str"))},
                 .returns = nb::str("Lazy[object]")},
                captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                    if (!is_non_empty_text(a[0]))
                        raise(PyExc_TypeError,
                              "Invalid init_kwargs binding for 'from_runtime': name must be a non-empty string");
                    return (*g)[g->lazy](nb::arg("mode") = g->runtime_mode, nb::arg("runtime_name") = a[0]);
                });
    lazy.decorate("from_runtime", static_method);
    // The body of `resolver` and `async_resolver`, which differ in the mode they bind.
    auto resolver_body = [](Args &a, const GlobalsRef &g, const char *mode) -> nb::object {
        nb::object cls = (*g)[g->lazy];
        cls.attr("_validate_resolver_inputs")(nb::arg("fn") = a[0], nb::arg("arg_name") = a[1]);
        nb::object lazy_mode = (*g)[g->lazy_mode];
        return cls(nb::arg("mode") = lazy_mode.attr(mode), nb::arg("fn") = a[0], nb::arg("arg_name") = a[1]);
    };
    lazy.method({.name = "resolver",
                 .doc = "Binds the argument to what the synchronous `fn` returns, called with the run arguments that "
                        "`arg_name` selects.",
                 .params = {arg("fn").ann(nb::str("Callable[..., T]")),
                            kwonly("arg_name").ann(nb::str("str | list[str] | None")) = nb::none()},
                 .returns = nb::str("Lazy[T]")},
                captures(g, "RESOLVER"), resolver_body);
    lazy.decorate("resolver", static_method);
    lazy.method({.name = "async_resolver",
                 .doc = "Like `resolver`, but an awaitable result of `fn` is awaited once.",
                 .params = {arg("fn").ann(nb::str("Callable[..., Awaitable[T] | T]")),
                            kwonly("arg_name").ann(nb::str("str | list[str] | None")) = nb::none()},
                 .returns = nb::str("Lazy[T]")},
                captures(g, "ASYNC_RESOLVER"), resolver_body);
    lazy.decorate("async_resolver", static_method);
    lazy.method({.name = "_validate_resolver_inputs",
                 .doc = "Checks that `fn` is callable and `arg_name` is None, a non-empty str or a list of them.",
                 .params = {kwonly("fn").ann(nb::str("object")), kwonly("arg_name").ann(nb::str("object"))},
                 .returns = none_ann},
                [](Args &a) {
                    validate_resolver_inputs(a[0], a[1]);
                    return nb::none();
                });
    lazy.decorate("_validate_resolver_inputs", static_method);
    lazy.async_method({.name = "resolve",
                       .doc = "Resolves the binding against the run arguments; returns the value and the names of "
                              "the run arguments consumed.",
                       .params = {arg("self"), arg("runtime_kwargs").ann(nb::str("dict[str, object]"))},
                       .returns = nb::str("tuple[T, set[str]]")},
                      captures(g), [](Args a, const GlobalsRef & g) { return lazy_resolve(g, std::move(a)); });
    globals->own_resolve = lazy.ns()["resolve"];
    m.attr("Lazy") = lazy.build();

    globals->own_canonicalize = m.attr("_canonicalize_for_cache");

    // ---- DynamicComponent ----
    nb::str resolved_ann("dict[str, object]"), key_ann("tuple[type[ComponentT], CanonicalValue]");
    ClassBuilder dynamic(
        "DynamicComponent", nb::make_tuple(m.attr("Component"), generic[m.attr("ComponentT")]),
        "Instantiate an inner component at runtime from invocation kwargs.\n"
        "\n"
        "Each run resolves the `Lazy` bindings among `init_kwargs` against the run's keyword arguments, builds "
        "`component_class` with the literal and resolved values (or reuses an instance built from equal values when "
        "`cache_instances` is set, keeping at most `cache_size` of them, least recently used evicted first), and "
        "returns the inner component's run with the keyword arguments that no binding consumed.\n"
        "\n"
        "Args:\n"
        "    component_class (type[ComponentT]): The concrete component class to instantiate.\n"
        "    init_kwargs (dict[str, object] | None, optional): Constructor arguments, literal values or `Lazy` "
        "bindings. Defaults to None.\n"
        "    cache_instances (bool, optional): Whether to reuse instances built from equal arguments. Defaults to "
        "False.\n"
        "    cache_size (int | None, optional): The most instances kept; None keeps all. Defaults to 256.");
    dynamic.method({.name = "__init__",
                    .doc = "Validates and stores the configuration; the cache and its locks start empty.",
                    .params = {arg("self"), arg("component_class").ann(nb::str("type[ComponentT]")),
                               arg("init_kwargs").ann(nb::str("dict[str, object | Lazy[object]] | None")) = nb::none(),
                               arg("cache_instances").ann(nb::str("bool")) = nb::bool_(false),
                               arg("cache_size").ann(nb::str("int | None")) = nb::int_(256)},
                    .returns = none_ann},
                   captures(g), [](Args &a, const GlobalsRef & g) { return dynamic_init(*g, a); });
    dynamic.async_method({.name = "_run",
                          .doc = "Builds or reuses the inner component for this run and returns its run with the "
                                 "unconsumed keyword arguments.",
                          .params = {arg("self"), varkw().ann(nb::str("object"))},
                          .returns = nb::str("object")},
                         captures(g), [](Args a, const GlobalsRef & g) { return dynamic_run(g, std::move(a)); });
    dynamic.async_method({.name = "_resolve_init_kwargs",
                          .doc = "Resolves every binding concurrently; returns the constructor arguments and the "
                                 "names of the run arguments consumed.",
                          .params = {arg("self"), arg("runtime_kwargs").ann(resolved_ann)},
                          .returns = nb::str("tuple[dict[str, object], set[str]]")},
                         captures(g), [](Args a, const GlobalsRef & g) { return resolve_init_kwargs(g, nb::borrow(a[0]), nb::borrow(a[1])); });
    dynamic.async_method({.name = "_resolve_or_create_inner_component",
                          .doc = "Returns the cached inner component for these arguments, or builds one.",
                          .params = {arg("self"), arg("resolved_init_kwargs").ann(resolved_ann)},
                          .returns = nb::str("ComponentT")},
                         captures(g), [](Args a, const GlobalsRef & g) {
                             return resolve_or_create_inner_component(g, nb::borrow(a[0]), nb::borrow(a[1]));
                         });
    dynamic.async_method({.name = "_get_cache_lock",
                          .doc = "Returns the lock registered for the key, registering a new one when missing.",
                          .params = {arg("self"), arg("cache_key").ann(key_ann)},
                          .returns = nb::str("asyncio.Lock")},
                         captures(g), [](Args a, const GlobalsRef & g) { return get_cache_lock(g, nb::borrow(a[0]), nb::borrow(a[1])); });
    dynamic.async_method({.name = "_cleanup_cache_lock",
                          .doc = "Drops the key's lock from the map when it is still the registered one and free.",
                          .params = {arg("self"), arg("cache_key").ann(key_ann),
                                     arg("cache_lock").ann(nb::str("asyncio.Lock"))},
                          .returns = none_ann},
                         captures(g), [](Args a, const GlobalsRef & g) {
                             return cleanup_cache_lock(g, nb::borrow(a[0]), nb::borrow(a[1]), nb::borrow(a[2]));
                         });
    dynamic.method({.name = "_build_cache_key",
                    .doc = "Returns (component class, canonical arguments), or None when the arguments cannot be "
                           "canonicalised.",
                    .params = {arg("self"), arg("resolved_init_kwargs").ann(resolved_ann)},
                    .returns = nb::str("tuple[type[ComponentT], CanonicalValue] | None")},
                   captures(g), [](Args &a, const GlobalsRef & g) { return build_cache_key(*g, a[0], a[1]); });
    dynamic.method({.name = "_build_inner_component",
                    .doc = "Instantiates the inner component class with the resolved arguments.",
                    .params = {arg("self"), arg("resolved_init_kwargs").ann(resolved_ann)},
                    .returns = nb::str("ComponentT")},
                   captures(g), [](Args &a, const GlobalsRef & g) { return build_inner_component(*g, a[0], a[1]); });
    nb::object ns = dynamic.ns();
    globals->own_resolve_init_kwargs = ns["_resolve_init_kwargs"];
    globals->own_resolve_or_create = ns["_resolve_or_create_inner_component"];
    globals->own_get_cache_lock = ns["_get_cache_lock"];
    globals->own_cleanup_cache_lock = ns["_cleanup_cache_lock"];
    globals->own_build_cache_key = ns["_build_cache_key"];
    globals->own_build_inner = ns["_build_inner_component"];
    m.attr("DynamicComponent") = dynamic.build();
}
