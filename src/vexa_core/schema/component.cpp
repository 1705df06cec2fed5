// vexa_core.schema.component: the Component base class of every processing unit, and its main decorator
#include <memory>
#include <optional>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched collaborator is seen; the interned names looked
/// up on components; and the members as this module made them, so that `run` awaits their C++ bodies
/// directly while a component leaves them as they are.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    // Module globals.
    nb::object inspect = interned("inspect"), logging = interned("logging"), warnings = interned("warnings");
    nb::object format_exc = interned("format_exc"), to_json = interned("to_json");
    nb::object logger_manager = interned("LoggerManager"), span_attribute = interned("SpanAttribute");
    nb::object get_capture_config = interned("get_component_io_capture_config"), get_tracer = interned("get_tracer");
    nb::object event = interned("Event"), generate_params_model = interned("generate_params_model");
    nb::object tool_type = interned("Tool"), tool = interned("tool");
    nb::object method_signature = interned("MethodSignature"), parameter_info = interned("ParameterInfo");
    nb::object parameter_kind = interned("ParameterKind"), run_profile = interned("RunProfile");
    nb::object analyze_method = interned("analyze_method"), resolver = interned("MainMethodResolver");
    nb::object component = interned("Component");
    // Attributes of components.
    nb::object default_log_level = interned("_default_log_level"), global_log_level = interned("_global_log_level");
    nb::object instances = interned("_instances"), log_level_attr = interned("_log_level");
    nb::object logger_instance = interned("_logger_instance"), logger = interned("_logger");
    nb::object log_level = interned("log_level"), validate_log_level = interned("_validate_log_level");
    nb::object get_main = interned("get_main"), run = interned("_run"), name = interned("__name__");
    nb::object klass = interned("__class__"), dict_name = interned("__dict__");
    nb::object execute_main = interned("_execute_main"), emit_lifecycle_event = interned("_emit_lifecycle_event");
    nb::object log_io_event = interned("_log_io_event"), capture_span_input = interned("_capture_span_input");
    nb::object capture_span_output = interned("_capture_span_output");
    nb::object select_span_input = interned("_select_span_input");
    nb::object capture_span_content = interned("_capture_span_content");
    nb::object serialize_trace_content = interned("_serialize_trace_content");
    nb::object main_method_param_names = interned("_main_method_param_names");
    nb::object get_input_params_model = interned("_get_input_params_model");
    nb::object analyze_run_method = interned("_analyze_run_method");
    nb::object get_method_signature = interned("_get_method_signature");
    nb::object find_global_function = interned("_find_global_function");
    nb::object create_method_signature = interned("_create_method_signature");
    nb::object is_main = interned("__is_main__"), func = interned("__func__");
    // Keywords and other names.
    nb::object event_emitter = interned("event_emitter"), should_process = interned("should_process");
    nb::object should_log = interned("should_log"), value = interned("value"), emit = interned("emit");
    nb::object is_enabled_for = interned("isEnabledFor"), set_level = interned("setLevel");
    nb::object capture_input = interned("capture_input"), capture_output = interned("capture_output");
    nb::object max_attribute_bytes = interned("max_attribute_bytes"), set_attribute = interned("set_attribute");
    nb::object start_as_current_span = interned("start_as_current_span"), self = interned("self");
    nb::object full_pass_methods = interned("full_pass_methods"), method_signatures = interned("method_signatures");
    // OpenTelemetry's trace and context APIs, for the span of a run (imports nobody patches), and the
    // start_as_current_span functions known to be the API's or the SDK's own, with what they do. Keyed by
    // weak references whose callback pops the entry: a tracer class that the program drops takes its
    // entry with it, and a look-up stays a dict's, without WeakKeyDictionary's Python frame.
    nb::object otel_trace = import("opentelemetry.trace");
    nb::object otel_context = import("opentelemetry.context");
    nb::object known_span_starters = nb::dict();
    nb::object forget_span_starter = known_span_starters.attr("pop");
    nb::object start_span = interned("start_span"), real_tracer = interned("_tracer"), wrapped = interned("__wrapped__");
    nb::object qualname = interned("__qualname__"), module = interned("__module__");
    nb::object attach = interned("attach"), detach = interned("detach"), end = interned("end");
    nb::object set_span_in_context = interned("set_span_in_context");
    // Members as made here; set once the class exists.
    nb::object run_fn, execute_main_fn, emit_lifecycle_event_fn, log_io_event_fn, capture_span_input_fn;
    nb::object capture_span_output_fn, logger_property;

    // Besides what `ModuleGlobals` visits, it hands the visitor the two imported OpenTelemetry
    // modules, the span-starter cache and its `pop`, and the members captured from the built
    // class; the interned names are not in this list.
    template <class V>
    void visit(V &&v) {
        ModuleGlobals::visit(v);
        for (nb::object *f : {&otel_trace, &otel_context, &known_span_starters, &forget_span_starter, &run_fn,
                              &execute_main_fn, &emit_lifecycle_event_fn, &log_io_event_fn, &capture_span_input_fn,
                              &capture_span_output_fn, &logger_property})
            v(*f);
    }
};
using GlobalsRef = State<const Globals>;

/// `self.__class__`, which a proxy may answer differently from type(self).
nb::object class_of(const Globals &g, nb::handle self) { return self.attr(g.klass); }

/// Whether both are texts and equal; anything else (a class's __module__ may be any object) is unequal,
/// with no error left set.
bool text_equals(nb::handle a, nb::handle b) {
    // Both must be str (subclasses included) for the comparison to run, so a non-text value
    // compares unequal without raising.
    return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

/// `func(*args, **kwargs)` without copying the keyword dict into a tuple first.
nb::object call_keywords(nb::handle func, PyObject *const *args, size_t nargs, nb::handle kwargs) {
    // The positional arguments are borrowed pointers; no references are taken for the call.
    return steal(PyObject_VectorcallDict(func.ptr(), args, nargs, kwargs.ptr()));
}
nb::object call_keywords(nb::handle func, nb::handle kwargs) { return call_keywords(func, nullptr, 0, kwargs); }
nb::object call_keywords(nb::handle func, nb::handle a, nb::handle kwargs) {
    PyObject *args[] = {a.ptr()};
    return call_keywords(func, args, 1, kwargs);
}
nb::object call_keywords(nb::handle func, nb::handle a, nb::handle b, nb::handle kwargs) {
    PyObject *args[] = {a.ptr(), b.ptr()};
    return call_keywords(func, args, 2, kwargs);
}

// ---- main ----

nb::object main_decorator(const Globals &g, nb::handle method) {
    nb::object examined = nb::borrow(method);
    // For the coroutine check, a classmethod or staticmethod wrapper is looked through to the
    // function it holds.
    if (PyObject_TypeCheck(method.ptr(), &PyClassMethod_Type) || PyObject_TypeCheck(method.ptr(), &PyStaticMethod_Type))
        examined = method.attr(g.func);
    // `inspect` is read from the module namespace through `g[...]`, so a patched module is
    // honoured.
    if (!is_true(g[g.inspect].attr("iscoroutinefunction")(examined))) {
        PyObject *found = nullptr;
        // A callable with no `__name__` is reported as "unknown" rather than failing the error
        // message itself.
        nb::object name = check(get_optional_attr(examined.ptr(), g.name.ptr(), &found)) ? nb::steal(found)
                                                                                         : nb::object(nb::str("unknown"));
        raise_format(PyExc_TypeError, "Main method %R must be asynchronous", name.ptr());
    }
    // The mark goes on the object as passed: a class-method or static-method object carries it itself.
    method.attr(g.is_main) = true;
    return nb::borrow(method);
}

// ---- Component: log levels and loggers ----

const char *const invalid_level = "The provided level must be a valid logging level.";

// Keys the instance by its address in `Component._instances`, a WeakValueDictionary, so the entry
// disappears when the instance is collected. Registration is lazy: it happens on the first read or
// write of `log_level`, not at construction.
void register_instance(const Globals &g, nb::handle self) {
    nb::object key = steal(PyLong_FromVoidPtr(self.ptr()));
    check(PyObject_SetItem(g[g.component].attr(g.instances).ptr(), key.ptr(), self.ptr()));
}

// Resolves the level on first read and stores it on the instance: the global level if one is set,
// else the class's `_default_log_level`. For example, with no global level and a class default of
// `logging.DEBUG`, 10 is stored and returned from then on.
nb::object get_log_level(const Globals &g, nb::handle self) {
    register_instance(g, self);
    if (!has_attr(self, g.log_level_attr)) {
        nb::object level = g[g.component].attr(g.global_log_level);
        if (level.is_none()) level = class_of(g, self).attr(g.default_log_level);
        self.attr(g.log_level_attr) = level;
    }
    return self.attr(g.log_level_attr);
}

nb::object set_log_level(const Globals &g, nb::handle self, nb::handle level) {
    // Validation goes through the instance, so a subclass's `_validate_log_level` applies, and it
    // runs before anything is stored.
    self.attr(g.validate_log_level)(level);
    register_instance(g, self);
    self.attr(g.log_level_attr) = level;
    // A logger already built is updated now; one built later takes the level when it is created.
    if (has_attr(self, g.logger_instance)) self.attr(g.logger_instance).attr(g.set_level)(level);
    return nb::none();
}

// Always writes `Component._global_log_level`, whichever subclass it is called on.
nb::object set_global_log_level(const Globals &g, nb::handle cls, nb::handle level) {
    cls.attr(g.validate_log_level)(level);
    nb::object component = g[g.component];
    component.attr(g.global_log_level) = level;
    for (nb::handle instance : component.attr(g.instances).attr("values")()) {
        nb::object own = instance.attr(g.dict_name);
        // Dropping the instance's own `_log_level` makes its next read resolve again, now to the
        // global level. Only instances already registered are reached; the others pick up the
        // global level on their first read.
        own.attr("pop")(g.log_level_attr, nb::none());
        nb::object logger = attr_or_none(instance, g.logger_instance);
        if (is_true(logger)) logger.attr(g.set_level)(level);
    }
    return nb::none();
}

nb::object validate_log_level(const Globals &g, nb::handle level) {
    // `PyLong_Check` also admits bool, so True is checked as level 1.
    if (!PyLong_Check(level.ptr())) raise(PyExc_ValueError, invalid_level);
    nb::object name = g[g.logging].attr("getLevelName")(level);
    // `logging.getLevelName` answers "Level N" for a number with no registered name. For example,
    // 25 gives "Level 25" and is rejected, while 20 gives "INFO" and passes.
    if (is_true(name.attr("startswith")("Level "))) raise(PyExc_ValueError, invalid_level);
    return nb::none();
}

nb::object get_logger(const Globals &g, nb::handle self) {
    PyObject *held = nullptr;
    // A logger built or set earlier is returned as it is, without its level being reset.
    if (check(get_optional_attr(self.ptr(), g.logger_instance.ptr(), &held))) return nb::steal(held);
    nb::object name = class_of(g, self).attr(g.name);
    // The logger is named after the instance's class, not after this module, and gets the
    // component's level; reading `log_level` here also registers the instance.
    nb::object logger = g[g.logger_manager]().attr("get_logger")(name);
    logger.attr(g.set_level)(self.attr(g.log_level));
    self.attr(g.logger_instance) = logger;
    return logger;
}

nb::object set_logger(const Globals &g, nb::handle self, nb::handle logger) {
    // Anything but a `logging.Logger` is refused before the component is touched.
    if (!check(PyObject_IsInstance(logger.ptr(), g[g.logging].attr("Logger").ptr())))
        raise(PyExc_TypeError, "_logger must be an instance of logging.Logger");
    logger.attr(g.set_level)(self.attr(g.log_level));
    self.attr(g.logger_instance) = logger;
    return nb::none();
}

/// `self._logger`, through the C++ getter while the class keeps the property made here.
nb::object logger_of(const Globals &g, nb::handle self) {
    // A property read on the class is the property itself; a data descriptor cannot be shadowed by the
    // instance, so the class alone decides.
    nb::object found = steal(PyObject_GetAttr(type_of(self).ptr(), g.logger.ptr()));
    // While the class still holds the property built here, the C++ getter runs directly; a
    // subclass that redefines `_logger` goes through normal attribute access instead.
    if (found.is(g.logger_property)) return get_logger(g, self);
    return self.attr(g.logger);
}

// ---- Component: main method and input parameters ----

nb::object get_main(const Globals &g, nb::handle cls) { return g[g.resolver](cls).attr("resolve")(); }

nb::object get_input_params_model(const Globals &g, nb::handle cls) {
    nb::object main_method = cls.attr(g.get_main)();
    // With no resolved main method, the model is generated from the legacy `_run`.
    if (!is_true(main_method)) main_method = cls.attr(g.run);
    nb::object class_name = cls.attr(g.name);
    try {
        return g[g.generate_params_model](main_method, class_name);
    } catch (nb::python_error &e) {
        // Only Exception subclasses are logged with their traceback and turned into None;
        // KeyboardInterrupt and similar propagate.
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(g[g.logging].attr("getLogger")(g.module_name),
                      LogMessage("Failed to generate input params model for %s", nb::make_tuple(class_name)), e.value());
    }
    return nb::none();
}

nb::object to_dynamic(nb::handle cls, nb::handle init_kwargs, nb::handle cache_instances, nb::handle cache_size) {
    // Imported when called: the dynamic component module imports this one.
    nb::object dynamic_component = import_from("vexa_core.schema.dynamic_component", "DynamicComponent");
    return dynamic_component(nb::arg("component_class") = cls, nb::arg("init_kwargs") = init_kwargs,
                             nb::arg("cache_instances") = cache_instances, nb::arg("cache_size") = cache_size);
}

// ---- Component: span input/output capture ----

nb::object serialize_trace_content(const Globals &g, nb::handle content) {
    // `to_json` yields bytes; strict UTF-8 decoding turns them into the str that goes on the span.
    nb::object encoded = g[g.to_json](content);
    return steal(PyUnicode_FromEncodedObject(encoded.ptr(), "utf-8", "strict"));
}

nb::object capture_span_content(const Globals &g, nb::handle self, nb::handle span, nb::handle attribute,
                                nb::handle content, nb::handle config) {
    nb::object serialized;
    try {
        // Called through the instance, so an overriding `_serialize_trace_content` can redact or
        // reshape the content before its size is checked.
        serialized = self.attr(g.serialize_trace_content)(content);
        nb::object size;
        // The limit is in UTF-8 bytes, not characters. For an exact str the length comes from its
        // UTF-8 form; for a str subclass or other result it is encoded. For example, "é" is 1
        // character but counts as 2 bytes.
        if (PyUnicode_CheckExact(serialized.ptr())) {
            Py_ssize_t n = 0;
            if (!PyUnicode_AsUTF8AndSize(serialized.ptr(), &n)) raise_pending();
            size = nb::int_(n);
        } else {
            size = steal(PyLong_FromSsize_t(nb::len(serialized.attr("encode")("utf-8"))));
        }
        // Exceeding the limit raises inside the `try`, so it ends in the same warning-and-skip
        // path as a serialisation failure.
        if (check(PyObject_RichCompareBool(size.ptr(), nb::object(config.attr(g.max_attribute_bytes)).ptr(), Py_GT)))
            raise(PyExc_ValueError, "Serialized trace content exceeds the configured attribute size limit.");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object message = steal(PyUnicode_FromFormat("Skipping span content for %R: %S.", attribute.ptr(), e.value().ptr()));
        log_warning(logger_of(g, self), message);
        // On any Exception the attribute is left unset and the run goes on; only the warning
        // records that the capture was skipped.
        return nb::none();
    }
    span.attr(g.set_attribute)(attribute, serialized);
    return nb::none();
}

nb::object main_method_param_names(const Globals &g, nb::handle cls) {
    nb::object target = cls.attr(g.get_main)();
    if (!is_true(target)) target = cls.attr(g.run);
    nb::object inspect = g[g.inspect];
    nb::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    nb::object parameters = inspect.attr("signature")(target).attr("parameters");
    nb::object names = steal(PySet_New(nullptr));
    for (nb::handle parameter : parameters.attr("values")()) {
        // A `**kwargs` parameter accepts any name, so None is returned to mean the names cannot be
        // checked.
        if (nb::object(parameter.attr("kind")).is(var_keyword)) return nb::none();
        nb::object name = parameter.attr("name");
        // Only a parameter literally named "self" is left out; a parameter named `cls` stays in
        // the set.
        if (!text_equals(name, g.self)) check(PySet_Add(names.ptr(), name.ptr()));
    }
    return names;
}

nb::object select_span_input(const Globals &g, nb::handle self, nb::handle kwargs, nb::handle selector) {
    nb::dict captured;
    // Items are read through the mapping protocol, so any mapping works, not just a dict.
    nb::object items = steal(PyMapping_Items(kwargs.ptr()));
    for (nb::handle item : items) {
        nb::object key = item[0];
        // The emitter is never captured, whatever the selector says.
        if (!text_equals(key, g.event_emitter)) captured[key] = item[1];
    }
    // A selector that is not a list, such as True, captures every keyword except the emitter.
    if (!PyList_Check(selector.ptr())) return captured;
    nb::list rejected;
    nb::object names;
    try {
        // When the parameter names cannot be found, `names` stays unset, the warning is logged and
        // every listed key is checked only against the keywords actually passed.
        names = self.attr(g.main_method_param_names)();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object class_name = class_of(g, self).attr(g.name);
        log_warning(logger_of(g, self), steal(PyUnicode_FromFormat(
            "Could not resolve main method parameters for %S; skipping input capture key validation.", class_name.ptr())));
    }
    if (names.is_valid() && !names.is_none()) {
        for (nb::handle name : selector)
            if (!contains(names, name)) rejected.append(name);
        if (nb::len(rejected) > 0) {
            nb::object class_name = class_of(g, self).attr(g.name);
            log_warning(logger_of(g, self),
                        steal(PyUnicode_FromFormat("Ignoring component input capture key(s) %R that are not parameters of %S.",
                                                   rejected.ptr(), class_name.ptr())));
        }
    }
    nb::dict selected;
    // The output follows the selector's order and silently skips names that were not passed. For
    // example, kwargs `{query: "q", k: 3, event_emitter: e}`, selector `["k", "foo"]` and
    // parameters `{query, k}` reject "foo" with a warning and give `{"k": 3}`.
    for (nb::handle name : selector)
        if (contains(captured, name) && !contains(rejected, name)) selected[name] = captured[name];
    return selected;
}

nb::object capture_span_input(const Globals &g, nb::handle self, nb::handle span, nb::handle kwargs, nb::handle config) {
    nb::object selector = config.attr(g.capture_input);
    // False, None or an empty list all mean no input capture, so no attribute is set at all.
    if (!is_true(selector)) return nb::none();
    nb::object captured = self.attr(g.select_span_input)(kwargs, selector);
    // Goes through the instance so that overrides of `_select_span_input` and
    // `_capture_span_content` take part.
    self.attr(g.capture_span_content)(span, g[g.span_attribute].attr("COMPONENT_INPUT"), captured, config);
    return nb::none();
}

nb::object capture_span_output(const Globals &g, nb::handle self, nb::handle span, nb::handle output, nb::handle config) {
    // Output capture is a plain on/off switch; the output is recorded whole.
    if (!is_true(config.attr(g.capture_output))) return nb::none();
    self.attr(g.capture_span_content)(span, g[g.span_attribute].attr("COMPONENT_OUTPUT"), output, config);
    return nb::none();
}

// ---- Component: run lifecycle ----

// The coroutines below keep what they await only in the awaiter (co_await of a temporary or of a moved
// object) and what they keep across an await in parameters and Locals, where the collector sees it: a run
// of a component whose instance holds the pending task is freed with it.

/// `event_emitter.emit(Event(value=message))`: the awaitable.
nb::object emit_event(const Globals &g, nb::handle event_emitter, nb::handle message) {
    return event_emitter.attr(g.emit)(g[g.event](nb::arg("value") = message));
}

Task log_io_event(GlobalsRef g, nb::object self, nb::object event_message, nb::object event_emitter, bool should_log) {
    // An empty or otherwise falsy message does nothing at all, neither logging nor emitting.
    if (!is_true(event_message)) co_return nb::none();
    if (should_log) {
        // Logged at the class's default level through the component's logger.
        vx::log(logger_of(*g, self), self.attr(g->default_log_level), event_message);
    }
    if (is_true(event_emitter)) co_await emit_event(*g, event_emitter, event_message);
    co_return nb::none();
}

Task emit_lifecycle_event(GlobalsRef g, nb::object self, nb::object event_message, nb::object event_emitter,
                          bool should_process, bool should_log) {
    if (!should_process) co_return nb::none();
    nb::object pending;
    {
        // `replaced_method` gives the member only when a class or the instance replaced
        // `_log_io_event`. Its call is made inside this block so that `replaced` and `keywords`
        // are released before the coroutine suspends; only `pending` lives across the await.
        nb::object replaced = replaced_method(self, g->log_io_event, g->log_io_event_fn);
        if (replaced.is_valid()) {
            nb::dict keywords;
            keywords[g->should_log] = nb::bool_(should_log);
            // A replaced `_log_io_event` receives the message and emitter positionally and
            // `should_log` as a keyword, matching the signature given to the built-in member.
            pending = call_keywords(replaced, event_message, event_emitter, keywords);
        }
    }
    if (!pending.is_valid()) {
        co_await log_io_event(g, self, event_message, event_emitter, should_log);
        co_return nb::none();
    }
    co_await std::move(pending);
    co_return nb::none();
}

/// One lifecycle marker of a run, "[<word> '<class name>']", through `_emit_lifecycle_event`: `replaced`
/// is the member when a class or the instance replaced it, else null (then its C++ body runs).
Task report_marker(GlobalsRef g, nb::object self, nb::object replaced, const char *word, nb::object event_emitter,
                   bool should_process, bool should_log) {
    nb::object message, pending;
    {
        nb::object name = class_of(*g, self).attr(g->name);
        // `%R` quotes the class name; for a class named Retriever the message is `[Start
        // 'Retriever']`.
        message = steal(PyUnicode_FromFormat("[%s %R]", word, name.ptr()));
        if (replaced.is_valid()) {
            nb::dict keywords;
            keywords[g->should_process] = nb::bool_(should_process);
            keywords[g->should_log] = nb::bool_(should_log);
            pending = call_keywords(replaced, message, event_emitter, keywords);
        }
    }
    if (!pending.is_valid()) {
        co_await emit_lifecycle_event(g, self, message, event_emitter, should_process, should_log);
        co_return nb::none();
    }
    co_await std::move(pending);
    co_return nb::none();
}

/// Whether a run reports a marker at all: the member made here does nothing unless the marker is to
/// be processed, so the marker text is then never built.
bool reports_marker(const nb::object &replaced, bool should_process) { return replaced.is_valid() || should_process; }

/// The awaitable of the component's main method called with `kwargs`, or of its deprecated `_run`.
nb::object start_main(const Globals &g, nb::handle self, nb::handle kwargs) {
    nb::object main_method = self.attr(g.get_main)();
    // The resolved main method is called with the instance as its first positional argument,
    // followed by the keyword arguments.
    if (is_true(main_method)) return call_keywords(main_method, self, kwargs);
    // With no main method, every run warns before falling back to `_run`.
    log_warning(logger_of(g, self),
                "_run method is deprecated and will be removed in a future release.\nUse the `@main` decorator instead.");
    return call_keywords(self.attr(g.run), kwargs);
}

Task execute_main(GlobalsRef g, nb::object self, nb::object kwargs) {
    nb::object result = co_await start_main(*g, self, kwargs);
    co_return result;
}

/// `_capture_span_input` / `_capture_span_output` of a run, in C++ while the member is the one made here.
void capture(const Globals &g, nb::handle self, const nb::object &name, const nb::object &own, nb::handle span,
             nb::handle content, nb::handle config) {
    // Decides which capture to run from which built-in member is passed in: a replacement takes
    // precedence, otherwise the built-in input or output body runs in C++.
    nb::object replaced = replaced_method(self, name, own);
    if (replaced.is_valid())
        replaced(span, content, config);
    else if (own.is(g.capture_span_input_fn))
        capture_span_input(g, self, span, content, config);
    else
        capture_span_output(g, self, span, content, config);
}

/// How a tracer's start_as_current_span behaves, when it is one of OpenTelemetry's own.
enum class SpanStarter : long { unknown = 0, proxy = 1, direct = 2 };

/// Recognises the untouched start_as_current_span of the API's proxy and no-op tracers and of the SDK
/// tracer by the function the tracer's class holds: the proxy's delegates to the tracer behind it; the
/// others start a span and make it current through `use_span`. Anything else, patched or foreign, is
/// unknown.
SpanStarter span_starter(const Globals &g, nb::handle tracer) {
    // Held for all the reads, which can assign the tracer's __class__.
    nb::object type = type_of(tracer);
    // Only a plain function in the class can be one of those. Anything else is unknown and not
    // remembered: a member made on access (a mock's, a proxy's __getattr__) is not in the class at
    // all, and a callable object there may be unhashable.
    nb::object method = attr_or_none(type, g.start_as_current_span);
    // Non-functions are answered as unknown without being cached.
    if (!PyFunction_Check(method.ptr())) return SpanStarter::unknown;
    // A plain weak reference is equal to the key while the function lives.
    nb::object probe = steal(PyWeakref_NewRef(method.ptr(), nullptr));
    if (nb::object known = dict_get(g.known_span_starters, probe); known.is_valid())
        return (SpanStarter) PyLong_AsLong(known.ptr());
    SpanStarter kind = SpanStarter::unknown;
    nb::object type_module = attr_or_none(type, g.module), type_name = attr_or_none(type, g.qualname);
    nb::object inner = attr_or_none(method, g.wrapped);
    // A function is recognised only when the class's own function wraps (through `__wrapped__`) a
    // function whose qualname is `<class qualname>.start_as_current_span` and whose module is the
    // class's module. For example, `ProxyTracer.start_as_current_span` in `opentelemetry.trace`.
    nb::object expected = steal(PyUnicode_FromFormat("%S.start_as_current_span", type_name.ptr()));
    if (!inner.is_none() && text_equals(attr_or_none(inner, g.qualname), expected) &&
        text_equals(attr_or_none(inner, g.module), type_module)) {
        if (text_equals(type_module, nb::str("opentelemetry.trace")) && text_equals(type_name, nb::str("ProxyTracer")))
            kind = SpanStarter::proxy;
        else if ((text_equals(type_module, nb::str("opentelemetry.trace")) && text_equals(type_name, nb::str("NoOpTracer"))) ||
                 (text_equals(type_module, nb::str("opentelemetry.sdk.trace")) && text_equals(type_name, nb::str("Tracer"))))
            kind = SpanStarter::direct;
    }
    nb::object value = nb::int_((long) kind);
    // Every plain function examined is cached, unknown ones included; the key's callback pops the
    // entry from the dict once the function is collected.
    nb::object key = steal(PyWeakref_NewRef(method.ptr(), g.forget_span_starter.ptr()));
    check(PyDict_SetItem(g.known_span_starters.ptr(), key.ptr(), value.ptr()));
    return kind;
}

/// Whether `obj`'s own attribute dictionary holds `name`: a method replaced on the instance alone (as
/// `mock.patch.object(tracer, ...)` does), which attribute lookup prefers to the class's function.
bool instance_holds(nb::handle obj, nb::handle name) {
    // An object with no instance dict raises AttributeError here, which means nothing is held; any
    // other error propagates.
    PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        return false;
    }
    int found = PyDict_Contains(dict, name.ptr());
    Py_DECREF(dict);
    return check(found) == 1;
}

/// The span of one run, current while the run's body goes on: `with tracer.start_as_current_span(name)
/// as span:`. For OpenTelemetry's own tracers the steps of their start_as_current_span run here (start
/// the span, make it current, on an error record it and set the error status, end the span) without the
/// three generator-based context managers they nest, which would cost a quiet run most of its time.
class RunSpan {
public:
    RunSpan(const Globals &g, nb::handle tracer, nb::handle name) : g_(g) {
        nb::object target = nb::borrow(tracer);
        for (;;) {
            SpanStarter kind = span_starter(g, target);
            // A `start_as_current_span` set on the instance itself overrides the class's function,
            // so the tracer falls back to the generic path.
            if (kind != SpanStarter::unknown && instance_holds(target, g.start_as_current_span))
                kind = SpanStarter::unknown;
            if (kind == SpanStarter::proxy) {
                // A proxy's start delegates to the tracer behind it, so that tracer is examined in
                // the same way.
                target = target.attr(g.real_tracer);
                continue;
            }
            if (kind == SpanStarter::direct) break;
            // For anything unrecognised, the outer tracer's own context manager is entered, so any
            // proxy still delegates as it would in a `with` statement; `value()` is what `as span`
            // would bind.
            generic_.emplace(tracer.attr(g.start_as_current_span)(name));
            span_ = nb::borrow(generic_->value());
            return;
        }
        span_ = target.attr(g.start_span)(name);
        try {
            // The token returned by `attach` is kept so that `leave` can detach this exact
            // context.
            token_ = g.otel_context.attr(g.attach)(g.otel_trace.attr(g.set_span_in_context)(span_));
        } catch (nb::python_error &e) {
            // The span was started: it records the failure and ends, as when the body fails.
            HandledException handling(e.value());
            // Only Exception subclasses mark the span as failed; the span is still ended before
            // the error is rethrown.
            if (e.matches(PyExc_Exception)) record_failure(e.value());
            span_.attr(g.end)();
            throw;
        }
    }

    nb::handle span() const { return span_; }

    /// Leaves the span as `with` would: true when the tracer's context manager suppressed the body's
    /// failure; otherwise the failure, if any, is rethrown.
    bool leave(std::exception_ptr failure) {
        // On the generic path the context manager's exit decides everything, including whether the
        // failure is suppressed.
        if (generic_) return generic_->leave(failure);
        nb::object error;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (nb::python_error &e) {
                error = nb::borrow(e.value());
            } catch (std::exception &) {
                // A C++ exception that is not a Python error is first turned into a Python
                // exception, so the span records it and the caller receives the Python error.
                set_error_from_current_exception();
                nb::python_error e;
                error = nb::borrow(e.value());
                failure = std::make_exception_ptr(std::move(e));
            }
        }
        {
            std::optional<HandledException> handling;
            if (error.is_valid()) handling.emplace(error);
            // The context is detached before the span ends; a failure is recorded between those
            // two steps.
            g_.otel_context.attr(g_.detach)(token_);
            // A BaseException that is not an Exception, such as `asyncio.CancelledError`, ends the
            // span without recording an error or setting an error status.
            if (error.is_valid() && exception_matches(error, PyExc_Exception)) record_failure(error);
            span_.attr(g_.end)();
        }
        if (failure) std::rethrow_exception(failure);
        // The built-in path never suppresses: a failure has already been rethrown above.
        return false;
    }

private:
    void record_failure(nb::handle error) {
        nb::object trace = g_.otel_trace;
        // Only a real OpenTelemetry Span that is still recording gets the exception and status;
        // any other span object is left as it is.
        if (!check(PyObject_IsInstance(span_.ptr(), trace.attr("Span").ptr())) || !is_true(span_.attr("is_recording")()))
            return;
        span_.attr("record_exception")(error);
        // The status text is "<type name>: <message>", for example "ValueError: bad input".
        nb::object description = steal(PyUnicode_FromFormat("%S: %S", type_name_of(error).ptr(), error.ptr()));
        nb::object status_code = trace.attr("StatusCode").attr("ERROR");
        span_.attr("set_status")(trace.attr("Status")(nb::arg("status_code") = status_code, nb::arg("description") = description));
    }

    const Globals &g_;  // kept by the run's frame, which holds the module's State
    std::optional<EnteredContext> generic_;
    nb::object span_, token_;

public:
    /// The Python objects it keeps, so the run's frame holds it as a Local<RunSpan>.
    template <class V>
    void visit(V &&v) {
        if (generic_) v(*generic_);
        v(span_);
        v(token_);
    }
};

/// Reads what a run decides before its span starts: whether it logs and reports its markers. Returns
/// the span's name, the class name.
nb::object prepare_run(const Globals &g, nb::handle self, nb::handle event_emitter, bool &should_log,
                       bool &should_process) {
    nb::object logger = logger_of(g, self);
    nb::object cls = class_of(g, self);
    // Logging is decided by whether the logger accepts the class's default level. For example, a
    // logger at INFO with the default DEBUG gives false.
    should_log = is_true(logger.attr(g.is_enabled_for)(cls.attr(g.default_log_level)));
    // An emitter alone is enough for markers to be processed, even when logging is off.
    should_process = should_log || !event_emitter.is_none();
    return cls.attr(g.name);
}

/// The awaitable of a replaced step member called with `kwargs`, or null while the step is the one
/// made here.
nb::object replaced_call(nb::handle self, const nb::object &name, const nb::object &own, nb::handle kwargs) {
    nb::object replaced = replaced_method(self, name, own);
    return replaced.is_valid() ? call_keywords(replaced, kwargs) : nb::object();
}

Task run(GlobalsRef g, Args a) {
    nb::handle self = a[0], kwargs = a.kw();
    // The emitter is read from the keyword arguments but left in them, so the main method still
    // receives it.
    Local<nb::object> event_emitter{dict_get(kwargs, g->event_emitter)};
    if (!event_emitter.is_valid()) event_emitter = nb::none();
    bool should_log = false, should_process = false;
    nb::object name = prepare_run(*g, self, event_emitter, should_log, should_process);
    // The tracer is fetched per run from the module namespace. The span opens before the `try`, so
    // a failure while starting it propagates without `leave`.
    Local<RunSpan> span_context{*g, (*g)[g->get_tracer](), name};
    nb::handle span = span_context.span();
    Local<nb::object> output;
    std::exception_ptr failure;
    try {
        span.attr(g->set_attribute)((*g)[g->span_attribute].attr("COMPONENT_NAME"), class_of(*g, self).attr(g->name));
        // The capture config is read once per run and used for both input and output capture.
        Local<nb::object> config{(*g)[g->get_capture_config]()};
        capture(*g, self, g->capture_span_input, g->capture_span_input_fn, span, kwargs, config);
        // Checked again before each marker, so a replacement of `_emit_lifecycle_event` made
        // during the main method is honoured for the finish marker.
        nb::object emit_start = replaced_method(self, g->emit_lifecycle_event, g->emit_lifecycle_event_fn);
        if (reports_marker(emit_start, should_process))
            co_await report_marker(g, nb::borrow(self), std::move(emit_start), "Start", event_emitter, should_process,
                                   should_log);
        // A replaced `_execute_main` is called with the keyword arguments only, as a bound method.
        nb::object pending = replaced_call(self, g->execute_main, g->execute_main_fn, kwargs);
        if (pending.is_valid())
            output = co_await std::move(pending);
        else
            output = co_await execute_main(g, nb::borrow(self), nb::borrow(kwargs));
        nb::object emit_finish = replaced_method(self, g->emit_lifecycle_event, g->emit_lifecycle_event_fn);
        if (reports_marker(emit_finish, should_process))
            co_await report_marker(g, nb::borrow(self), std::move(emit_finish), "Finished", event_emitter,
                                   should_process, should_log);
        // Output capture runs after the finish marker; a failure in any step lands in the `catch`
        // below.
        capture(*g, self, g->capture_span_output, g->capture_span_output_fn, span, output, config);
    } catch (std::exception &) {
        // Every failure of the body reaches the span's __exit__, as it would leave a `with` block.
        failure = std::current_exception();
    }
    // When the tracer's context manager suppresses the failure, the run returns None instead of an
    // output.
    if (span_context.leave(failure)) co_return nb::none();
    co_return output;
}

Task base_run(Args) {
    // The base `_run` only raises NotImplementedError; a subclass that relies on it must override
    // it.
    raise_object(steal(PyObject_CallNoArgs(PyExc_NotImplementedError)));
    co_return nb::none();
}

Task release_resources(Args) { co_return nb::none(); }

// ---- Component: conversion to a tool ----

nb::object as_tool(const Globals &g, nb::handle self, nb::handle name, nb::handle description, nb::handle title) {
    nb::object main_method = self.attr(g.get_main)();
    nb::object cls = class_of(g, self);
    // The legacy `_run` does not count: only a main method declared with `@main` or named in
    // `__main_method__` can become a tool.
    if (main_method.is_none() || main_method.is(nb::object(cls.attr(g.run))))
        raise(PyExc_RuntimeError,
              "Component main method is not declared. Use @main or __main_method__ before converting to a tool.");
    // Binding through `__get__` makes the tool call the main method on this instance.
    nb::object bound = main_method.attr("__get__")(self, cls);
    // A falsy name, such as None or "", falls back to the class name.
    nb::object tool_name = is_true(name) ? nb::borrow(name) : nb::object(cls.attr(g.name));
    nb::object decorator =
        g[g.tool](nb::arg("name") = tool_name, nb::arg("description") = description, nb::arg("title") = title);
    nb::object result = decorator(bound);
    if (!check(PyObject_IsInstance(result.ptr(), g[g.tool_type].ptr())))
        raise(PyExc_TypeError, "Failed to convert component main method into a Tool instance.");
    return result;
}

// ---- Component: run profile ----

nb::object empty_signature(const Globals &g) {
    return g[g.method_signature](nb::arg("parameters") = nb::dict(), nb::arg("is_async") = false);
}

nb::object get_run_profile(const Globals &g, nb::handle self) {
    nb::object cls = class_of(g, self);
    nb::object profile = cls.attr(g.analyze_run_method)();
    nb::object signatures = profile.attr(g.method_signatures);
    // Fills each full-pass method's signature into the profile returned by `_analyze_run_method`;
    // that profile is the cached one, so the entries persist across reads.
    for (nb::handle entry : profile.attr(g.full_pass_methods)) signatures[entry] = cls.attr(g.get_method_signature)(entry);
    return profile;
}

nb::object analyze_run_method(const Globals &g, nb::handle cls) {
    try {
        nb::object method = cls.attr(g.run);
        // The library's own _run methods (this base's, the dynamic wrapper's) have no source text; none
        // reads an argument from kwargs or passes kwargs on whole, so each analyses to the empty profile.
        if (is_native_function(method)) return g[g.run_profile]();
        return g[g.analyze_method](cls, method);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        HandledException handling(e.value());
        nb::object trace = g[g.format_exc]();
        nb::object message =
            steal(PyUnicode_FromFormat("Failed to analyze the _run method: %S.\n%S", e.value().ptr(), trace.ptr()));
        // The failure is only warned about, with its traceback in the text, and the empty profile
        // below is returned.
        warn(PyExc_RuntimeWarning, message, 1);
    }
    return g[g.run_profile]();
}

nb::object get_method_signature(const Globals &g, nb::handle cls, nb::handle method_name) {
    nb::object name = nb::borrow(method_name);
    nb::object method;
    if (contains(method_name, nb::str("."))) {
        // `class_part, name = method_name.rsplit(".", 1)`: a str subclass may return anything from it.
        auto [class_part, method_part] = unpack_two(method_name.attr("rsplit")(".", 1));
        name = std::move(method_part);
        if (!check(PyObject_RichCompareBool(class_part.ptr(), nb::object(cls.attr(g.name)).ptr(), Py_EQ)))
            return empty_signature(g);
    }
    method = attr_or_none(cls, name);
    // A name the class lacks is searched for among the module's functions and imported modules.
    if (method.is_none()) method = cls.attr(g.find_global_function)(name);
    if (method.is_none()) return empty_signature(g);
    return cls.attr(g.create_method_signature)(method);
}

nb::object find_global_function(const Globals &g, nb::handle func_name) {
    nb::object bound = dict_get(g.dict, func_name);
    // A callable bound directly under that name in this module wins; otherwise the first module in
    // the namespace, in dict order, that holds a callable of that name is used.
    if (PyCallable_Check(bound.ptr())) return bound;
    nb::object values = steal(PyDict_Values(g.dict.ptr()));
    for (nb::handle value : values) {
        if (!PyModule_Check(value.ptr())) continue;
        nb::object found = attr_or_none(value, func_name);
        if (PyCallable_Check(found.ptr())) return found;
    }
    return nb::none();
}

nb::object create_method_signature(const Globals &g, nb::handle method) {
    nb::object inspect = g[g.inspect];
    nb::object parameters = inspect.attr("signature")(method).attr("parameters");
    nb::object empty = inspect.attr("Parameter").attr("empty");
    bool instance_method = false;
    // Only the first parameter is examined: when it is named "self" the signature is taken as a
    // method's and "self" is dropped.
    for (nb::handle first : parameters) {
        instance_method = text_equals(first, g.self);
        break;
    }
    nb::object kind_type = g[g.parameter_kind], info_type = g[g.parameter_info];
    nb::dict infos;
    for (nb::handle item : steal(PyMapping_Items(parameters.ptr()))) {
        nb::object name = item[0], parameter = item[1];
        if (instance_method && text_equals(name, g.self)) continue;
        // Works whether the kind's text is "POSITIONAL_OR_KEYWORD" or
        // "_ParameterKind.POSITIONAL_OR_KEYWORD": the part after the last dot, lower-cased, names
        // the ParameterKind.
        nb::object kind_text = bounded_str(parameter.attr("kind")).attr("rsplit")(".", 1);
        nb::object kind = kind_type(nb::object(kind_text[nb::int_(-1)]).attr("lower")());
        nb::object default_value = parameter.attr("default"), annotation = parameter.attr("annotation");
        // A missing default or annotation becomes None; any present value is stored as text.
        infos[name] = info_type(nb::arg("kind") = kind,
                                nb::arg("default") = default_value.is(empty) ? nb::none() : bounded_str(default_value),
                                nb::arg("annotation") = annotation.is(empty) ? nb::none() : bounded_str(annotation));
    }
    nb::object is_async = inspect.attr("iscoroutinefunction")(method);
    return g[g.method_signature](nb::arg("parameters") = infos, nb::arg("is_async") = is_async);
}

// ---- Component ----

const char *const component_doc =
    "An abstract base class for all components used throughout the Gen AI applications.\n"
    "\n"
    "Every instance of Component has access to class-level `_default_log_level` and `_logger`.\n"
    "A subclass declares its asynchronous main method with the `@main` decorator (or names it in\n"
    "`__main_method__`); callers run it through `run(**kwargs)`, which opens a span named after the\n"
    "class and reports start and finish markers to the component's logger and to an optional\n"
    "`event_emitter`.\n"
    "\n"
    "Attributes:\n"
    "    run_profile (RunProfile): The profile of the legacy `_run` method.\n"
    "    input_params (type[BaseModel] | None): The model of the main method's keyword arguments.\n"
    "    log_level (int): The log level of the component.\n";

/// `classmethod(lru_cache(maxsize=...)(function))` as `@classmethod @lru_cache(...)` above a `def`.
void memoise(ClassBuilder &cls, nb::handle lru_cache, const char *name, nb::handle maxsize, PyTypeObject *binding) {
    // An explicit Python None asks for `lru_cache(maxsize=None)`, an unbounded cache; an empty
    // handle applies `lru_cache` bare, with its default size.
    nb::object cache = maxsize.is_valid() ? lru_cache(nb::arg("maxsize") = maxsize) : nb::borrow(lru_cache);
    cls.decorate(name, cache);
    // The cache wraps the function first and the class-method or static-method binding goes on
    // top, as the two decorators would stack in source.
    cls.decorate(name, type_object(binding));
}

nb::object make_component(nb::module_ &m, const State<Globals> &globals) {
    GlobalsRef g = globals;
    nb::object lru_cache = m.attr("lru_cache"), any = m.attr("Any"), callable = m.attr("Callable");
    nb::object none = nb::none();
    nb::object int_t = type_object(&PyLong_Type), str_t = type_object(&PyUnicode_Type),
               bool_t = type_object(&PyBool_Type), dict_t = type_object(&PyDict_Type),
               list_t = type_object(&PyList_Type), set_t = type_object(&PySet_Type);
    nb::object optional_str = str_t | none;
    nb::object model_type = type_object(&PyType_Type)[m.attr("BaseModel")] | none;
    nb::object logger_type = m.attr("logging").attr("Logger");
    nb::object config_type = m.attr("ComponentIOCaptureConfig");
    nb::object kwargs_dict = dict_t[nb::make_tuple(str_t, any)];
    // Names that the module only mentions in signatures are written as text, as postponed annotations.
    nb::object emitter_ann = nb::str("EventEmitter | None");

    ClassBuilder cls("Component", nb::make_tuple(), component_doc);
    // The class cell lets `__init_subclass__` call `super()` with the class being built.
    nb::object cell = cls.class_cell();
    cls.attr("_default_log_level", m.attr("logging").attr("DEBUG"));
    // None means no global level is set, so each instance falls back to its class default.
    cls.annotate("_global_log_level", nb::str("int | None"), none);
    // One registry shared by all components; `set_global_log_level` walks it.
    cls.annotate("_instances", nb::str("WeakValueDictionary[int, Component]"), m.attr("WeakValueDictionary")());

    cls.method({.name = "__init_subclass__",
                .doc = "Validate the main-method declarations of a new subclass.",
                .params = {arg("cls"), varkw().ann(any)},
                .returns = none},
               captures(g, cell), [](Args &a, const GlobalsRef & g, nb::handle cell) -> nb::object {
                   nb::handle klass = a[0];
                   call_keywords(super_of(cell, klass).attr("__init_subclass__"), a.kw());
                   (*g)[g->resolver].attr("validate_class")(klass);
                   return nb::none();
               });
    cls.decorate("__init_subclass__", type_object(&PyClassMethod_Type));

    cls.method({.name = "get_main",
                .doc = "Return the resolved main method for the class.\n\n"
                       "Resolved once per class: the most derived method marked with @main, else the\n"
                       "method named by __main_method__, else the legacy _run method.\n\n"
                       "Returns:\n    Callable | None: The main method, or None when there is none.",
                .params = {arg("cls")},
                .returns = callable | none},
               captures(g), [](Args &a, const GlobalsRef & g) { return get_main(*g, a[0]); });
    // Cached without bound and keyed by class, so each class resolves its main method once.
    memoise(cls, lru_cache, "get_main", none, &PyClassMethod_Type);

    cls.method({.name = "_get_input_params_model",
                .doc = "Return the input-parameter model of the class's main method, or None when it "
                       "cannot be generated.",
                .params = {arg("cls")},
                .returns = model_type},
               captures(g), [](Args &a, const GlobalsRef & g) { return get_input_params_model(*g, a[0]); });
    memoise(cls, lru_cache, "_get_input_params_model", none, &PyClassMethod_Type);

    cls.method({.name = "to_dynamic",
                .doc = "Wrap the class in a DynamicComponent.\n\n"
                       "Args:\n"
                       "    init_kwargs (dict[str, object | Lazy[object]] | None, optional): Constructor\n"
                       "        arguments, literal values or Lazy bindings resolved from each run. Defaults to None.\n"
                       "    cache_instances (bool, optional): Whether built instances are cached. Defaults to False.\n"
                       "    cache_size (int | None, optional): The cache bound; None is unbounded. Defaults to 256.\n\n"
                       "Returns:\n    DynamicComponent[Self]: The wrapper bound to this class.",
                .params = {arg("cls"), arg("init_kwargs").ann(nb::str("dict[str, object | Lazy[object]] | None")) = none,
                           arg("cache_instances").ann(bool_t) = nb::bool_(false),
                           arg("cache_size").ann(int_t | none) = nb::int_(256)},
                .returns = nb::str("DynamicComponent[Self]")},
               [](Args &a) { return to_dynamic(a[0], a[1], a[2], a[3]); });
    cls.decorate("to_dynamic", type_object(&PyClassMethod_Type));

    nb::object property = type_object(&PyProperty_Type);
    // Exposed as a read-only property; the model itself is cached per class by
    // `_get_input_params_model`.
    nb::object input_params = cls.method({.name = "input_params",
                                          .doc = "The input-parameter model of the component's main method.",
                                          .params = {arg("self")},
                                          .returns = model_type},
                                         captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                                             return class_of(*g, a[0]).attr(g->get_input_params_model)();
                                         });
    cls.attr("input_params", property(input_params));

    // A property with a setter, as `@property def x` followed by `@x.setter def x`.
    auto property_with_setter = [&](const char *name, nb::object getter, FunctionSpec setter_spec, auto kept,
                                    auto setter) {
        // The setter's qualname is `Component.<name>`, as a method defined in the class body would
        // have.
        setter_spec.qualname = std::string("Component.") + name;
        nb::object fset = function(std::move(setter_spec), std::move(kept), std::move(setter));
        nb::object prop = property(getter).attr("setter")(fset);
        cls.attr(name, prop);
        return prop;
    };
    nb::object log_level_getter = cls.method({.name = "log_level",
                                              .doc = "The log level of the component.",
                                              .params = {arg("self")},
                                              .returns = int_t},
                                             captures(g), [](Args &a, const GlobalsRef & g) { return get_log_level(*g, a[0]); });
    property_with_setter("log_level", log_level_getter,
                         {.name = "log_level", .params = {arg("self"), arg("level").ann(int_t)}, .returns = none},
                         captures(g), [](Args &a, const GlobalsRef & g) { return set_log_level(*g, a[0], a[1]); });

    cls.method({.name = "set_global_log_level",
                .doc = "Set the log level of all existing and future components.\n\n"
                       "Args:\n    level (int): A valid logging level.\n\n"
                       "Raises:\n    ValueError: When the level is not a valid logging level.",
                .params = {arg("cls"), arg("level").ann(int_t)},
                .returns = none},
               captures(g), [](Args &a, const GlobalsRef & g) { return set_global_log_level(*g, a[0], a[1]); });
    cls.decorate("set_global_log_level", type_object(&PyClassMethod_Type));

    cls.method({.name = "_validate_log_level",
                .doc = "Raise ValueError unless the level is a registered logging level.",
                .params = {arg("level").ann(int_t)},
                .returns = none},
               captures(g), [](Args &a, const GlobalsRef & g) { return validate_log_level(*g, a[0]); });
    cls.decorate("_validate_log_level", type_object(&PyStaticMethod_Type));

    nb::object logger_getter = cls.method({.name = "_logger",
                                           .doc = "The component's logger, named after its class.",
                                           .params = {arg("self")},
                                           .returns = logger_type},
                                          captures(g), [](Args &a, const GlobalsRef & g) { return get_logger(*g, a[0]); });
    // Kept so that `logger_of` can tell whether a class still uses this property.
    globals->logger_property =
        property_with_setter("_logger", logger_getter,
                             {.name = "_logger", .params = {arg("self"), arg("logger").ann(logger_type)}, .returns = none},
                             captures(g), [](Args &a, const GlobalsRef & g) { return set_logger(*g, a[0], a[1]); });

    cls.async_method({.name = "run",
                      .doc = "Run the component.\n\n"
                             "Opens a span named after the class, reports the start marker, awaits the main\n"
                             "method with the keyword arguments, reports the finish marker and returns the\n"
                             "main method's result. An `event_emitter` keyword argument receives the markers\n"
                             "as events and is passed on to the main method.\n\n"
                             "Args:\n    **kwargs (Any): The keyword arguments of the main method.\n\n"
                             "Returns:\n    Any: The result of the main method.",
                      .params = {arg("self"), varkw().ann(any)},
                      .returns = any},
                     captures(g), [](Args a, const GlobalsRef & g) { return run(g, std::move(a)); });

    // Each built-in member is kept so that a run can see whether a class or instance has replaced
    // it, and run the C++ body directly when not.
    globals->execute_main_fn =
        cls.async_method({.name = "_execute_main",
                          .doc = "Await the resolved main method with the component and the keyword arguments.",
                          .params = {arg("self"), varkw().ann(any)},
                          .returns = any},
                         captures(g), [](Args a, const GlobalsRef & g) { return execute_main(g, nb::borrow(a[0]), a.kw()); });

    globals->capture_span_input_fn =
        cls.method({.name = "_capture_span_input",
                    .doc = "Record the selected keyword inputs on the span when input capture is on.",
                    .params = {arg("self"), arg("span").ann(any), arg("kwargs").ann(kwargs_dict), arg("config").ann(config_type)},
                    .returns = none},
                   captures(g), [](Args &a, const GlobalsRef & g) { return capture_span_input(*g, a[0], a[1], a[2], a[3]); });
    globals->capture_span_output_fn =
        cls.method({.name = "_capture_span_output",
                    .doc = "Record the output on the span when output capture is on.",
                    .params = {arg("self"), arg("span").ann(any), arg("output").ann(any), arg("config").ann(config_type)},
                    .returns = none},
                   captures(g), [](Args &a, const GlobalsRef & g) { return capture_span_output(*g, a[0], a[1], a[2], a[3]); });
    cls.method({.name = "_select_span_input",
                .doc = "Return the keyword inputs to record: all but event_emitter, or the listed names that\n"
                       "the main method accepts, in the order listed.",
                .params = {arg("self"), arg("kwargs").ann(kwargs_dict), arg("selector").ann(bool_t | list_t[str_t])},
                .returns = kwargs_dict},
               captures(g), [](Args &a, const GlobalsRef & g) { return select_span_input(*g, a[0], a[1], a[2]); });
    cls.method({.name = "_main_method_param_names",
                .doc = "Return the parameter names of the main method, or None when it accepts **kwargs.",
                .params = {arg("cls")},
                .returns = set_t[str_t] | none},
               captures(g), [](Args &a, const GlobalsRef & g) { return main_method_param_names(*g, a[0]); });
    // Cached without bound, per class.
    memoise(cls, lru_cache, "_main_method_param_names", none, &PyClassMethod_Type);

    globals->emit_lifecycle_event_fn = cls.async_method(
        {.name = "_emit_lifecycle_event",
         .doc = "Report one lifecycle marker through _log_io_event when it is to be processed.",
         .params = {arg("self"), arg("event_message").ann(str_t), arg("event_emitter").ann(emitter_ann),
                    kwonly("should_process").ann(bool_t), kwonly("should_log").ann(bool_t)},
         .returns = none},
        captures(g), [](Args a, const GlobalsRef & g) {
            return emit_lifecycle_event(g, nb::borrow(a[0]), nb::borrow(a[1]), nb::borrow(a[2]), is_true(a[3]),
                                        is_true(a[4]));
        });

    cls.method({.name = "as_tool",
                .doc = "Convert the component's main method into a Tool.\n\n"
                       "Args:\n"
                       "    name (str | None, optional): The tool name. Defaults to the class name.\n"
                       "    description (str | None, optional): The tool description. Defaults to the main\n"
                       "        method's docstring.\n"
                       "    title (str | None, optional): The tool title. Defaults to None.\n\n"
                       "Returns:\n    Tool: A tool whose implementation is the main method bound to this component.\n\n"
                       "Raises:\n"
                       "    RuntimeError: When the component declares no main method.\n"
                       "    TypeError: When the conversion does not produce a Tool.",
                .params = {arg("self"), arg("name").ann(optional_str) = none, arg("description").ann(optional_str) = none,
                           arg("title").ann(optional_str) = none},
                .returns = nb::str("Tool")},
               captures(g), [](Args &a, const GlobalsRef & g) { return as_tool(*g, a[0], a[1], a[2], a[3]); });

    cls.async_method({.name = "release_resources",
                      .doc = "Release the resources held by the component. The base version does nothing.",
                      .params = {arg("self")},
                      .returns = none},
                     release_resources);

    cls.method({.name = "_capture_span_content",
                .doc = "Write one serialised capture onto the span, or warn and skip it when it cannot be\n"
                       "serialised or exceeds the configured size.",
                .params = {arg("self"), arg("span").ann(any), arg("attribute").ann(str_t), arg("content").ann(any),
                           arg("config").ann(config_type)},
                .returns = none},
               captures(g), [](Args &a, const GlobalsRef & g) { return capture_span_content(*g, a[0], a[1], a[2], a[3], a[4]); });
    cls.method({.name = "_serialize_trace_content",
                .doc = "Serialise captured content as compact JSON. Override to redact or reshape it.",
                .params = {arg("self"), arg("content").ann(any)},
                .returns = str_t},
               captures(g), [](Args &a, const GlobalsRef & g) { return serialize_trace_content(*g, a[1]); });

    globals->log_io_event_fn = cls.async_method(
        {.name = "_log_io_event",
         .doc = "Log one lifecycle marker and emit it as an event to the emitter, if any.",
         .params = {arg("self"), arg("event_message").ann(str_t), arg("event_emitter").ann(emitter_ann) = none,
                    kwonly("should_log").ann(bool_t) = nb::bool_(true)},
         .returns = none},
        captures(g), [](Args a, const GlobalsRef & g) {
            return log_io_event(g, nb::borrow(a[0]), nb::borrow(a[1]), nb::borrow(a[2]), is_true(a[3]));
        });

    // The base `_run`, also kept among the module-level members.
    globals->run_fn = cls.async_method({.name = "_run",
                                        .doc = "The legacy main method. Subclasses that use neither @main nor\n"
                                               "__main_method__ override it.",
                                        .params = {arg("self"), varkw().ann(any)},
                                        .returns = any},
                                       base_run);

    nb::object run_profile = cls.method({.name = "run_profile",
                                         .doc = "The profile of the component's _run method.",
                                         .params = {arg("self")},
                                         .returns = m.attr("RunProfile")},
                                        captures(g), [](Args &a, const GlobalsRef & g) { return get_run_profile(*g, a[0]); });
    cls.attr("run_profile", property(run_profile));

    cls.method({.name = "_analyze_run_method",
                .doc = "Return the analysis of the class's _run method, or an empty profile with a warning\n"
                       "when it cannot be analysed.",
                .params = {arg("cls")},
                .returns = m.attr("RunProfile")},
               captures(g), [](Args &a, const GlobalsRef & g) { return analyze_run_method(*g, a[0]); });
    // A bare `lru_cache`, so the analysis is cached with the default size.
    memoise(cls, lru_cache, "_analyze_run_method", nb::handle(), &PyClassMethod_Type);

    cls.method({.name = "_get_method_signature",
                .doc = "Return the signature of a method that receives all run arguments.",
                .params = {arg("cls"), arg("method_name").ann(str_t)},
                .returns = m.attr("MethodSignature")},
               captures(g), [](Args &a, const GlobalsRef & g) { return get_method_signature(*g, a[0], a[1]); });
    // Not cached: each lookup resolves the signature again.
    cls.decorate("_get_method_signature", type_object(&PyClassMethod_Type));

    cls.method({.name = "_find_global_function",
                .doc = "Return a callable of that name from this module's namespace or its imported modules.",
                .params = {arg("func_name").ann(str_t)},
                .returns = callable | none},
               captures(g), [](Args &a, const GlobalsRef & g) { return find_global_function(*g, a[0]); });
    // Cached by function name, so a module function found once keeps being returned.
    memoise(cls, lru_cache, "_find_global_function", nb::handle(), &PyStaticMethod_Type);

    cls.method({.name = "_create_method_signature",
                .doc = "Return the signature record of a callable.",
                .params = {arg("method").ann(callable)},
                .returns = m.attr("MethodSignature")},
               captures(g), [](Args &a, const GlobalsRef & g) { return create_method_signature(*g, a[0]); });
    cls.decorate("_create_method_signature", type_object(&PyStaticMethod_Type));

    return cls.build();
}

}  // namespace

void exec_schema_component(nb::module_ &m) {
    m.doc() = "Defines the Component base class and the main decorator.";
    // As a module run from source holds it: the mapping of built-in names (never searched by
    // _find_global_function, which looks into modules only).
    m.attr("__builtins__") = import("builtins").attr("__dict__");
    m.attr("annotations") = import_from("__future__", "annotations");
    m.attr("inspect") = import("inspect");
    m.attr("logging") = import("logging");
    m.attr("warnings") = import("warnings");
    m.attr("lru_cache") = import_from("functools", "lru_cache");
    m.attr("format_exc") = import_from("traceback", "format_exc");
    from_import(m, "typing", {"TYPE_CHECKING", "Any", "Callable", "Self", "cast"});
    m.attr("WeakValueDictionary") = import_from("weakref", "WeakValueDictionary");
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("to_json") = import_from("pydantic_core", "to_json");
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");
    from_import(m, "vexa_core.observability",
                {"ComponentIOCaptureConfig", "SpanAttribute", "get_component_io_capture_config", "get_tracer"});
    m.attr("Event") = import_from("vexa_core.schema.event", "Event");
    m.attr("generate_params_model") = import_from("vexa_core.schema.schema_generator", "generate_params_model");
    from_import(m, "vexa_core.schema.tool", {"Tool", "tool"});
    from_import(m, "vexa_core.schema.utils.analyzer",
                {"MethodSignature", "ParameterInfo", "ParameterKind", "RunProfile", "analyze_method"});
    m.attr("MainMethodResolver") = import_from("vexa_core.schema.utils.main_method_resolver", "MainMethodResolver");

    // The shared state is built only after every name it looks up has been bound above.
    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    def(m,
        {.name = "main",
         .doc = "Decorate a Component method as the async main method.\n\n"
                "Args:\n"
                "    method (Callable): The coroutine function to mark, or a classmethod or staticmethod\n"
                "        object wrapping one.\n\n"
                "Returns:\n    Callable: The same method, marked with `__is_main__`.\n\n"
                "Raises:\n    TypeError: When the method is not asynchronous.",
         .params = {arg("method").ann(m.attr("Callable"))},
         .returns = m.attr("Callable")},
        captures(g), [](Args &a, const GlobalsRef & g) { return main_decorator(*g, a[0]); });
    // Built last, after the `main` decorator is defined and the shared state exists.
    m.attr("Component") = make_component(m, globals);
}
