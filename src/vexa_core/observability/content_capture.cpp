// vexa_core.observability.content_capture: opt-in content-capture domains, their registry and scoped overrides
#include "runtime/globals.h"
#include "runtime/locks.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

// A template formatted per domain by stamp with `str.format(name=...)`. `{name!r}` shows the repr
// of the name exactly as it was passed to the builder.
const char *const CONFIGURE_DOC =
    "Replace the process-wide {name!r} config; not a per-request control.\n"
    "\n"
    "Args:\n"
    "    config (T | dict[str, Any] | None, optional): The complete content-capture\n"
    "        config as a model or dictionary, or `None` to restore the default.\n"
    "        Defaults to None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If `config` is neither `None`, a `dict`, nor an instance of the\n"
    "        domain's config type.\n";

const char *const GET_DOC =
    "Return the active scoped {name!r} config for the current context, or the\n"
    "process-wide config when no scope is active.\n"
    "\n"
    "Returns:\n"
    "    T: The config set by the innermost active `.override` scope, else the\n"
    "        process-wide config.\n";

const char *const OVERRIDE_DOC =
    "Scope the {name!r} config to the current context for the block.\n"
    "\n"
    "Args:\n"
    "    config (T | dict[str, Any] | None, optional): Complete config as a model\n"
    "        or dict, or `None` to restore the default. Defaults to None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If `config` is neither `None`, a `dict`, nor the domain's type.\n";

/// `origin[args]`, as a subscripted annotation is written.
nb::object subscript(nb::handle origin, nb::handle args) { return steal(PyObject_GetItem(origin.ptr(), args.ptr())); }
/// `a | b`, as a union annotation is written.
nb::object union_of(nb::handle a, nb::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }

/// The module namespace, read at call time so a patched module attribute is seen, and the interned
/// names the functions look up in it and on their scopes.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    // These are keys into the module namespace, looked up on every call through `(*g)[...]`.
    // Rebinding `_DOMAIN_REGISTRY`, `_REGISTRY_LOCK`, threading, ContextVar or ExitStack on the
    // module therefore affects later calls.
    nb::object registry = interned("_DOMAIN_REGISTRY");
    nb::object registry_lock = interned("_REGISTRY_LOCK");
    nb::object threading = interned("threading");
    nb::object context_var = interned("ContextVar");
    nb::object exit_stack = interned("ExitStack");
    // The doc templates are read from the module when a domain is built, so a template rebound on
    // the module changes only the docs of domains built afterwards.
    nb::object configure_doc = interned("_CONFIGURE_DOC");
    nb::object get_doc = interned("_GET_DOC");
    nb::object override_doc = interned("_OVERRIDE_DOC");
    // Attribute names used on every scope.
    nb::object normalize_attr = interned("_normalize");
    nb::object scope_attr = interned("_scope");
    nb::object config_attr = interned("_config");
    nb::object token_attr = interned("_token");
    nb::object domain_configs_attr = interned("_domain_configs");
    nb::object stack_attr = interned("_stack");
    nb::object entered_attr = interned("_entered");
    // These are field names of a _DomainEntry tuple, read by attribute lookup.
    nb::object entry_normalize = interned("normalize");
    nb::object entry_override = interned("override");
    nb::object enter_context = interned("enter_context");
    nb::object exit = interned("__exit__");
};
using GlobalsRef = State<const Globals>;

// ---- per-domain state ----

/// What the generated functions of one builder call share, and nothing else does.
struct DomainState {
    nb::object default_config;  // the builder's `default`, that very instance
    nb::object config_type;     // the runtime type of `default`
    nb::object config;          // the process-wide configuration; read and replaced under `lock` only
    nb::object lock;            // threading.Lock of this domain
    nb::object scope;           // ContextVar: the innermost override scope's configuration, or None

    // Passes each of the five held objects to `v`; a field added to the struct is seen by `v` only
    // if it is also added here.
    template <class V>
    void visit(V &&v) {
        v(default_config);
        v(config_type);
        v(config);
        v(lock);
        v(scope);
    }
};

[[noreturn, gnu::noinline, gnu::cold]] void raise_bad_config(const DomainState &d, nb::handle config) {
    // The message uses the config type's `__name__`, for example '... or a
    // ComponentIOCaptureConfig, got ...'.
    nb::object expected = steal(PyType_GetName((PyTypeObject *) d.config_type.ptr()));
    nb::object given = type_name_of(config);
    raise_format(PyExc_TypeError, "config must be None, a dict, or a %U, got %U", expected.ptr(), given.ptr());
}

/// None -> the default instance; a dict -> a new validated record; a record of the domain's type ->
/// itself, unvalidated again (records are frozen, so it cannot have changed).
nb::object normalize_config(const DomainState &d, nb::handle config) {
    // Every None yields the one stored default instance, not a fresh record.
    if (config.is_none()) return d.default_config;
    if (PyDict_Check(config.ptr())) {
        // Unpacked the way a call unpacks `**config`, so dict subclasses behave as they would there.
        return call_with_mapping(d.config_type, nb::tuple(), config);
    }
    // The check is isinstance, so instances of a subclass of the domain's type pass too; anything
    // else raises TypeError.
    if (check(PyObject_IsInstance(config.ptr(), d.config_type.ptr()))) return nb::borrow(config);
    raise_bad_config(d, config);
}

// ---- _ScopedOverride ----

nb::object get_attr(nb::handle o, const nb::object &name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }
void set_attr(nb::handle o, const nb::object &name, nb::handle value) { check(PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr())); }

/// The context manager of one domain's override: sets the domain's scope variable on entry (the value
/// is normalised then, not when the override is called) and resets it on exit, whatever ends the block.
/// Single-use like the generator-based context managers it stands beside, and usable as a decorator.
nb::object make_scoped_override_class(nb::handle bases, const GlobalsRef &g) {
    ClassBuilder cls("_ScopedOverride", bases, "Scope of one content-capture domain's config for a block.");
    cls.method({.name = "__init__", .params = {arg("self"), arg("normalize"), arg("scope"), arg("config")}},
               captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
                   // The constructor only stores its arguments. Validation waits until entry.
                   set_attr(a[0], g->normalize_attr, a[1]);
                   set_attr(a[0], g->scope_attr, a[2]);
                   set_attr(a[0], g->config_attr, a[3]);
                   // A `_token` of None means the scope has not been entered; `__enter__` refuses
                   // to run once it is set.
                   set_attr(a[0], g->token_attr, Py_None);
                   return nb::none();
               });
    cls.method({.name = "__enter__", .params = {arg("self")}}, captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
        nb::handle self = a[0];
        if (!get_attr(self, g->token_attr).is_none())
            raise(PyExc_RuntimeError, "a content-capture scope cannot be entered twice");
        // The config is normalised at entry, so a bad value raises TypeError from the `with` line,
        // not from the override call.
        nb::object config = get_attr(self, g->normalize_attr)(get_attr(self, g->config_attr));
        // PyContextVar_Set returns a token that restores the value it replaced. Nested scopes
        // unwind correctly because each reset puts back what its own set displaced.
        nb::object token = steal(PyContextVar_Set(get_attr(self, g->scope_attr).ptr(), config.ptr()));
        set_attr(self, g->token_attr, token);
        return nb::none();
    });
    cls.method({.name = "__exit__", .params = {arg("self"), arg("exc_type"), arg("exc"), arg("tb")}},
               captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
                   nb::object token = get_attr(a[0], g->token_attr);
                   // Exiting without having entered does nothing. The token is left in place after
                   // the reset, so the object stays marked as used and a second `with` raises
                   // RuntimeError.
                   if (!token.is_none()) check(PyContextVar_Reset(get_attr(a[0], g->scope_attr).ptr(), token.ptr()));
                   // Returning False means an exception raised in the block is never suppressed.
                   return nb::bool_(false);
               });
    // ContextDecorator calls `_recreate_cm` on each call of a decorated function. Each call
    // therefore gets a fresh, unentered scope built from the same three arguments, which is how a
    // single-use scope can serve as a decorator.
    cls.method({.name = "_recreate_cm", .params = {arg("self")}}, captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
        nb::handle self = a[0];
        // The class first, as `type(self)(self._a, ...)` takes it: reading the attributes may assign __class__.
        nb::object cls = type_of(self);
        return cls(get_attr(self, g->normalize_attr), get_attr(self, g->scope_attr), get_attr(self, g->config_attr));
    });
    return cls.build();
}

// ---- _CaptureContentScope ----

/// As `raise KeyError(...) from None` in the `except KeyError` of the failed lookup: no cause, and the
/// lookup's error kept, suppressed, as the context.
[[noreturn, gnu::noinline, gnu::cold]] void raise_unknown_domain(nb::handle name) {
    // This KeyError, carrying the bare name, stands for the failed dict lookup. Any exception
    // being handled at this point becomes its context.
    nb::object lookup_error = steal(PyObject_CallOneArg(PyExc_KeyError, name.ptr()));
    if (PyObject *outer = PyErr_GetHandledException()) set_context(lookup_error, nb::steal(outer));
    nb::object message = steal(PyUnicode_FromFormat("no registered content-capture domain %R", name.ptr()));
    nb::object error = steal(PyObject_CallOneArg(PyExc_KeyError, message.ptr()));
    // Setting the cause to None also sets `__suppress_context__`, as `from None` does, so a
    // traceback shows only the message error.
    set_cause(error, nb::none());
    // Marking the lookup error as the handled exception while raising makes it the new error's
    // `__context__`.
    HandledException handling(lookup_error);
    raise_object(error);
}

/// Leaves the scopes entered so far after entering another one failed, as a `with ExitStack()` around
/// the entering would, then lets the failure go on.
void leave_entered(const Globals &g, nb::handle stack, const nb::python_error &failure) {
    nb::object tb = failure.traceback();
    // With the failure marked as handled, any exception raised inside `ExitStack.__exit__` chains
    // to it as its context.
    HandledException handling(failure.value());
    // The class held for the call, as the statement holds type(exc): __exit__ may assign exc.__class__.
    get_attr(stack, g.exit)(type_of(failure.value()), failure.value(), tb.is_valid() ? tb : nb::none());
}

// Builds the context manager that capture_content returns. On entry it validates every requested
// domain's config against a snapshot of the registry, then enters one _ScopedOverride per domain
// through an ExitStack. On exit the stack leaves those scopes in reverse order. It is single-use,
// and works as a decorator through `_recreate_cm`.
nb::object make_capture_scope_class(nb::handle bases, const GlobalsRef &g) {
    ClassBuilder cls("_CaptureContentScope", bases, "Scope of several content-capture domains' configs for a block.");
    cls.method({.name = "__init__", .params = {arg("self"), arg("domain_configs")}}, captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
        set_attr(a[0], g->domain_configs_attr, a[1]);
        set_attr(a[0], g->stack_attr, Py_None);
        set_attr(a[0], g->entered_attr, Py_False);
        return nb::none();
    });
    cls.method({.name = "__enter__", .params = {arg("self")}}, captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
        nb::handle self = a[0];
        if (get_attr(self, g->entered_attr).is(Py_True))
            raise(PyExc_RuntimeError, "a content-capture scope cannot be entered twice");
        // `_entered` is set before any validation, so even an entry that fails uses up the scope.
        set_attr(self, g->entered_attr, Py_True);
        // Lookups use one snapshot, so a domain registered meanwhile cannot make the call half-applied.
        nb::dict snapshot;
        {
            // The registry is copied under its lock, and the lock is released before any
            // normalising runs, so no validator code executes while the lock is held.
            HeldLock held((*g)[g->registry_lock]);
            check(PyDict_Merge(snapshot.ptr(), (*g)[g->registry].ptr(), 1));
        }
        // Every name and value is checked before any scope opens, so a failure leaves nothing applied.
        nb::object items = steal(PyMapping_Items(get_attr(self, g->domain_configs_attr).ptr()));
        nb::list overrides;
        for (nb::handle item : items) {
            nb::object name = item[0], value = item[1];
            // dict_get leaves the handle invalid when the name is missing from the snapshot.
            nb::object entry = dict_get(snapshot, name);
            if (!entry.is_valid()) raise_unknown_domain(name);
            // The value is validated here. For example, `{"capture_output": True}` becomes a
            // ComponentIOCaptureConfig. The override receives that record, so its own normalise at
            // entry returns the record unchanged.
            nb::object record = get_attr(entry, g->entry_normalize)(value);
            overrides.append(get_attr(entry, g->entry_override)(record));
        }
        // ExitStack is read from the module at call time.
        nb::object stack = (*g)[g->exit_stack]();
        nb::object enter_context = get_attr(stack, g->enter_context);
        try {
            // Walked as a Python loop walks the list: entering runs Python code, which may change it.
            for (nb::handle cm : nb::iter(overrides)) enter_context(cm);
        } catch (nb::python_error &e) {
            // The stack's `__exit__` result is ignored and the failure is re-raised, so no scope
            // can swallow an entry failure.
            leave_entered(*g, stack, e);
            throw;
        }
        // The stack is stored only after every scope has been entered. After a failed entry
        // `_stack` stays None, and `__exit__` then does nothing.
        set_attr(self, g->stack_attr, stack);
        return nb::none();
    });
    cls.method({.name = "__exit__", .params = {arg("self"), arg("exc_type"), arg("exc"), arg("tb")}},
               captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
                   // Last keyword first; the stack chains an exception raised while leaving as nested
                   // `with` statements would.
                   nb::object stack = get_attr(a[0], g->stack_attr);
                   if (stack.is_none()) return nb::bool_(false);
                   // The ExitStack's answer is passed through; with only _ScopedOverride scopes
                   // inside, it never suppresses an exception.
                   return get_attr(stack, g->exit)(a[1], a[2], a[3]);
               });
    cls.method({.name = "_recreate_cm", .params = {arg("self")}}, captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
        nb::object cls = type_of(a[0]);
        // Returns a fresh scope over the same mapping for each call of a decorated function.
        return cls(get_attr(a[0], g->domain_configs_attr));
    });
    return cls.build();
}

/// "<prefix><label><suffix>".
nb::object labelled(const char *prefix, nb::handle label, const char *suffix = "") {
    // `%U` requires `label` to be a str. For example, prefix 'get_', label 'lm_trace_content' and
    // suffix '_config' give 'get_lm_trace_content_config'.
    return steal(PyUnicode_FromFormat("%s%U%s", prefix, label.ptr(), suffix));
}

/// Sets the generated function's public name and documentation; its qualified name stays that of a
/// local of the builder.
void stamp(nb::handle function, nb::handle name, nb::handle doc_template, nb::handle domain_name) {
    nb::setattr(function, "__name__", name);
    // The template is formatted with the domain's name as given to the builder, not with the
    // label.
    nb::setattr(function, "__doc__", nb::getattr(doc_template, "format")(nb::arg("name") = domain_name));
}

}  // namespace

void exec_observability_content_capture(nb::module_ &m) {
    m.doc() = "Shared, reusable opt-in content-capture config primitive.";
    // This state is tied to the module. The scope classes and the builder read module attributes
    // through it at call time.
    GlobalsRef g = make_state<Globals>(m);

    nb::module_ threading = import("threading");
    // threading, ContextVar and ExitStack are bound on the module because the functions read them
    // back from the namespace on each call.
    m.attr("threading") = threading;
    m.attr("Callable") = import_from("collections.abc", "Callable");
    from_import(m, "contextlib", {"AbstractContextManager", "ContextDecorator", "ExitStack"});
    m.attr("ContextVar") = import_from("contextvars", "ContextVar");
    m.attr("StrEnum") = import_from("enum", "StrEnum");
    from_import(m, "typing", {"Any", "NamedTuple", "TypeVar"});
    from_import(m, "pydantic", {"BaseModel", "ConfigDict", "Field"});
    nb::object callable = m.attr("Callable"), abstract_cm = m.attr("AbstractContextManager"),
               context_decorator = m.attr("ContextDecorator"), any = m.attr("Any"), named_tuple = m.attr("NamedTuple"),
               type_var = m.attr("TypeVar"), base_model = m.attr("BaseModel"), config_dict = m.attr("ConfigDict"),
               field = m.attr("Field");

    // One int object serves as both the public constant and the Field default.
    nb::object default_max_bytes = nb::int_(65536);
    m.attr("DEFAULT_MAX_ATTRIBUTE_BYTES") = default_max_bytes;

    // Members of a StrEnum are str and compare and hash as their values. The registry key
    // CaptureDomain.COMPONENT_IO is therefore found by the plain keyword `component_io_capture`.
    m.attr("CaptureDomain") = str_enum("CaptureDomain",
                                       {{"COMPONENT_IO", "component_io_capture"}, {"LM_TRACE_CONTENT", "lm_trace_content"}},
                                       "Common content-capture domain names.");

    // ---- ContentCaptureConfig ----
    ClassBuilder config_cls("ContentCaptureConfig", nb::make_tuple(base_model),
                            "Base for process-wide opt-in content-capture configs.\n"
                            "\n"
                            "A content-capture domain subclasses it to add its own switches. Records are strict\n"
                            "(no coercion), reject unknown keys and are frozen, so one record can be shared\n"
                            "between threads and tasks.\n"
                            "\n"
                            "Attributes:\n"
                            "    max_attribute_bytes (int): Maximum number of bytes to capture for each\n"
                            "        attribute. Defaults to 65536.\n");
    // With strict set, '1' is not accepted as an int. With extra='forbid', unknown keys raise.
    // With frozen, fields cannot be reassigned, which is what lets normalize_config return a
    // record without checking it again.
    config_cls.attr("model_config",
                    config_dict(nb::arg("strict") = true, nb::arg("extra") = "forbid", nb::arg("frozen") = true));
    // The `ge=1` bound makes zero or a negative byte limit fail validation.
    config_cls.annotate("max_attribute_bytes", (PyObject *) &PyLong_Type,
                        field(nb::arg("default") = default_max_bytes, nb::arg("ge") = 1,
                              nb::arg("description") = "Maximum number of bytes to capture for each attribute."));
    nb::object content_capture_config = config_cls.build();
    m.attr("ContentCaptureConfig") = content_capture_config;

    // T, bound to ContentCaptureConfig, only shapes the annotations of the generated functions.
    nb::object t = type_var("T", nb::arg("bound") = content_capture_config);
    // TypeVar takes its module from the calling frame, which here is the import machinery's.
    t.attr("__module__") = m.attr("__name__");
    m.attr("T") = t;

    nb::object str_any_dict = subscript((PyObject *) &PyDict_Type, nb::make_tuple(nb::handle((PyObject *) &PyUnicode_Type), any));
    // `T | dict[str, Any] | None` is the parameter annotation shared by configure, override and
    // `_normalize`.
    nb::object config_param = union_of(union_of(t, str_any_dict), nb::none());
    nb::object scope_ann = subscript(abstract_cm, nb::none());

    // ---- _DomainEntry ----
    ClassBuilder entry_cls("_DomainEntry", nb::make_tuple(named_tuple),
                           "A registered domain's scoped-override context manager and config normalizer.");
    // _DomainEntry is a NamedTuple whose field order is (override, normalize), the order in which
    // registration builds it positionally.
    entry_cls.annotate("override", subscript(callable, nb::make_tuple(nb::make_tuple(config_param), scope_ann)));
    entry_cls.annotate("normalize", subscript(callable, nb::make_tuple(nb::make_tuple(any), t)));
    nb::object domain_entry = entry_cls.build();
    m.attr("_DomainEntry") = domain_entry;

    // The registry maps each domain name to its _DomainEntry. Registration,
    // get_registered_capture_domains and the scope's snapshot all use it under `_REGISTRY_LOCK`.
    m.attr("_DOMAIN_REGISTRY") = nb::dict();
    m.attr("_REGISTRY_LOCK") = threading.attr("Lock")();
    m.attr("_CONFIGURE_DOC") = CONFIGURE_DOC;
    m.attr("_GET_DOC") = GET_DOC;
    m.attr("_OVERRIDE_DOC") = OVERRIDE_DOC;

    // Both scope classes derive from AbstractContextManager and ContextDecorator, so each can be
    // used in a `with` statement or as a decorator.
    nb::object scope_bases = nb::make_tuple(abstract_cm, context_decorator);
    nb::object scoped_override = make_scoped_override_class(scope_bases, g);
    m.attr("_ScopedOverride") = scoped_override;
    nb::object capture_scope = make_capture_scope_class(scope_bases, g);
    m.attr("_CaptureContentScope") = capture_scope;

    nb::object configure_ann = subscript(callable, nb::make_tuple(nb::make_tuple(config_param), nb::none()));
    nb::object get_ann = subscript(callable, nb::make_tuple(nb::list(), t));
    def(m,
        {.name = "build_content_capture_accessors",
         .doc = "Build an isolated (configure, get) pair for one content-capture config domain.\n"
                "\n"
                "The get function carries the domain's scoped override as its `override`\n"
                "attribute, and the domain is registered under `name` for `capture_content`.\n"
                "\n"
                "Args:\n"
                "    default (T): The domain's default config; its type is the domain's config type.\n"
                "    name (str): The domain's name, unique in the process.\n"
                "\n"
                "Returns:\n"
                "    tuple: The domain's configure function and get function.\n"
                "\n"
                "Raises:\n"
                "    ValueError: If `name` is blank or already registered.\n",
         .params = {arg("default").ann(t), kwonly("name").ann((PyObject *) &PyUnicode_Type)},
         .returns = subscript((PyObject *) &PyTuple_Type, nb::make_tuple(configure_ann, get_ann))},
        captures(g, t, config_param, scope_ann, scoped_override, domain_entry),
        [](Args &a, const GlobalsRef &g, nb::handle t, nb::handle config_param, nb::handle scope_ann,
           nb::handle scoped_override, nb::handle domain_entry) -> nb::object {
            nb::handle name = a[1];
            // `name.strip()` must be truthy, so both '' and '   ' raise ValueError.
            if (!nb::bool_(nb::getattr(name, "strip")())) raise(PyExc_ValueError, "name must be a non-empty string");

            // The name as an f-string writes it: a str-enum member gives its value.
            nb::object label = steal(PyObject_Format(name.ptr(), nullptr));
            // One shared state object is captured by this domain's four generated functions; no
            // other code reaches it.
            State<DomainState> d = make_state<DomainState>();
            d->default_config = nb::borrow(a[0]);
            // The domain's type comes from the default's runtime class. A dict is validated as
            // that class, and only its instances pass as records.
            d->config_type = type_of(a[0]);
            d->config = d->default_config;
            // Each domain has its own lock, so configuring one domain never waits on another.
            d->lock = nb::getattr((*g)[g->threading], "Lock")();
            // The ContextVar is named, for example, 'content_capture_component_io_capture'. Its
            // default of None is what get reads as 'no scope active'.
            d->scope = (*g)[g->context_var](labelled("content_capture_", label), nb::arg("default") = nb::none());

            // `_normalize` is the domain's validator, shared by its _DomainEntry and by every
            // _ScopedOverride that override builds.
            nb::object normalize = function(
                {.name = "_normalize",
                 .qualname = "build_content_capture_accessors.<locals>._normalize",
                 .module = g->module_name,
                 .params = {arg("config").ann(config_param)},
                 .returns = nb::borrow(t)},
                captures(d), [](Args &a, const State<DomainState> &d) -> nb::object { return normalize_config(*d, a[0]); });
            nb::object configure = function(
                {.name = "configure",
                 .qualname = "build_content_capture_accessors.<locals>.configure",
                 .module = g->module_name,
                 .params = {arg("config").ann(config_param) = nb::none()},
                 .returns = nb::none()},
                captures(d), [](Args &a, const State<DomainState> &d) -> nb::object {
                    // The config is validated before the lock is taken, so a bad value raises
                    // while the process-wide value is untouched.
                    nb::object config = normalize_config(*d, a[0]);
                    nb::object previous;  // released after the lock, so its finaliser never runs under it
                    {
                        HeldLock held(d->lock);
                        // The swap happens under the lock. The old value moves into `previous` and
                        // is released only when the function returns.
                        previous = std::exchange(d->config, std::move(config));
                    }
                    return nb::none();
                });
            nb::object get = function(
                {.name = "get",
                 .qualname = "build_content_capture_accessors.<locals>.get",
                 .module = g->module_name,
                 .returns = nb::borrow(t)},
                captures(d), [](Args &, const State<DomainState> &d) -> nb::object {
                    // An active scope answers without the lock; the lock only guards the process-wide value.
                    PyObject *scoped = nullptr;
                    // When the variable is unset in this context, PyContextVar_Get yields its
                    // default None as a new reference.
                    check(PyContextVar_Get(d->scope.ptr(), nullptr, &scoped));
                    // The reference's ownership passes to the returned object.
                    if (scoped && scoped != Py_None) return nb::steal(scoped);
                    Py_XDECREF(scoped);
                    // The lock only covers reading the process-wide value, so a concurrent
                    // configure is seen either wholly before or wholly after this read.
                    HeldLock held(d->lock);
                    return d->config;
                });
            nb::object override_fn = function(
                {.name = "override",
                 .qualname = "build_content_capture_accessors.<locals>.override",
                 .module = g->module_name,
                 .params = {arg("config").ann(config_param) = nb::none()},
                 .returns = nb::borrow(scope_ann)},
                captures(nb::borrow(scoped_override), normalize, d),
                [](Args &a, nb::handle scoped_override, nb::handle normalize, const State<DomainState> &d) -> nb::object {
                    // override only builds a _ScopedOverride; nothing is validated or set until
                    // its `with` block is entered.
                    return scoped_override(normalize, d->scope, a[0]);
                });

            // For example, label 'lm_trace_content' gives configure_lm_trace_content,
            // get_lm_trace_content_config and override_lm_trace_content.
            stamp(configure, labelled("configure_", label), (*g)[g->configure_doc], name);
            stamp(get, labelled("get_", label, "_config"), (*g)[g->get_doc], name);
            stamp(override_fn, labelled("override_", label), (*g)[g->override_doc], name);
            nb::setattr(get, "override", override_fn);

            {
                // The duplicate check and the insert happen under one hold of the registry lock,
                // so two builders racing on one name cannot both register. The loser's already
                // built functions are discarded with the ValueError.
                HeldLock held((*g)[g->registry_lock]);
                nb::object registry = (*g)[g->registry];
                // The check uses equality, so a StrEnum member and its str value count as the same
                // name.
                if (contains(registry, name))
                    raise_format(PyExc_ValueError, "content-capture domain %R is already registered", name.ptr());
                check(PyObject_SetItem(registry.ptr(), name.ptr(), domain_entry(override_fn, normalize).ptr()));
            }
            // normalize stays inside the registry entry; the override is reached as
            // `get.override`.
            return nb::make_tuple(configure, get);
        });

    def(m,
        {.name = "get_registered_capture_domains",
         .doc = "Return the sorted names of the capture domains currently registered.\n"
                "\n"
                "Returns:\n"
                "    list[str]: The registered domain names in ascending order.\n",
         .returns = subscript((PyObject *) &PyList_Type, (PyObject *) &PyUnicode_Type)},
        captures(g), [](Args &, const GlobalsRef &g) -> nb::object {
            // The registry keys are copied into a list and sorted under the lock. Sorting compares
            // the names, which str keys always allow.
            HeldLock held((*g)[g->registry_lock]);
            nb::object names = steal(PySequence_List((*g)[g->registry].ptr()));
            check(PyList_Sort(names.ptr()));
            return names;
        });

    def(m,
        {.name = "capture_content",
         .doc = "Scope one or more registered capture domains for the duration of the block.\n"
                "\n"
                "Each keyword names a registered domain; its value is that domain's complete\n"
                "config as a model or dict, or `None` for the domain's default. Domains not named\n"
                "are untouched. Every name and value is checked before any scope opens.\n"
                "\n"
                "Args:\n"
                "    **domain_configs (ContentCaptureConfig | dict[str, Any] | None): Config per\n"
                "        domain name.\n"
                "\n"
                "Raises:\n"
                "    KeyError: If a keyword names no registered domain.\n"
                "    TypeError: If a value is neither `None`, a `dict`, nor the domain's type.\n",
         .params = {varkw("domain_configs").ann(union_of(union_of(content_capture_config, str_any_dict), nb::none()))},
         .returns = nb::borrow(scope_ann)},
        captures(capture_scope), [](Args &a, nb::handle capture_scope) -> nb::object { return capture_scope(a.kw()); });
}
