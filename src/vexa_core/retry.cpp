// vexa_core.retry: retry with exponential backoff, jitter, a time limit and error translation
#include <climits>

#include "runtime/globals.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched module attribute is seen, the interned names
/// looked up in it, and the engine functions as this module made them: while the module still holds
/// those, a call awaits their C++ bodies directly instead of going through new coroutine objects.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    // These are set once in exec_retry, right after the engine functions are defined. Each call
    // compares the current module attribute with them by identity to decide whether it can run the
    // C++ engine directly or must call a patched replacement.
    nb::object retry_async_fn, execute_with_retry_fn;  // set once both exist
    nb::object asyncio = interned("asyncio"), functools = interned("functools"), inspect = interned("inspect");
    nb::object random = interned("random"), logger = interned("logger"), syncify = interned("syncify");
    nb::object backoff = interned("BASE_EXPONENTIAL_BACKOFF"), retry_config_class = interned("RetryConfig");
    nb::object calculate_delay = interned("_calculate_delay"), retry_async = interned("_retry_async");
    nb::object execute_with_retry = interned("_execute_with_retry");
    nb::object process_retry_exception = interned("_process_retry_exception");
    nb::object timeout = interned("timeout"), max_retries = interned("max_retries");
    nb::object retry_config_keyword = interned("retry_config"), func_keyword = interned("func");

    template <class V>
    void visit(V &&v) {
        ModuleGlobals::visit(v);
        v(retry_async_fn);
        v(execute_with_retry_fn);
    }
};
using GlobalsRef = State<const Globals>;

/// Whether `await value` is possible; coroutine objects answer at once, other values ask inspect.
bool is_awaitable(const Globals &g, nb::handle value) {
    // Coroutine objects are recognised directly, which avoids an inspect call in the common case
    // of an async func; anything else, such as a Future, falls back to inspect.isawaitable.
    if (PyCoro_CheckExact(value.ptr()) || is_native_coroutine(value)) return true;
    return is_true(g[g.inspect].attr("isawaitable")(value));
}

// ---- RetryConfig ----

nb::object validate_delay_constraints(Args &a) {
    nb::handle self = a[0];
    // Equal values pass, and only a max_delay strictly below base_delay is rejected. The model
    // instance itself is returned, as an "after" model validator must return it.
    if (check(PyObject_RichCompareBool(self.attr("max_delay").ptr(), self.attr("base_delay").ptr(), Py_LT)))
        raise(PyExc_ValueError, "The 'max_delay' parameter must be greater than or equal to 'base_delay'.");
    return nb::borrow(self);
}

// ---- the engine ----

/// `a * b` or `a ** b`, or null when the result is too large to represent (OverflowError).
PyObject *unless_overflow(PyObject *result) {
    if (!result) {
        // Only OverflowError is swallowed and turned into a null result; any other error raised by
        // the arithmetic propagates.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_pending();
        PyErr_Clear();
    }
    return result;
}

nb::object calculate_delay(const Globals &g, nb::handle attempt, nb::handle config) {
    nb::object max_delay = config.attr("max_delay");
    // Far enough into the backoff the numbers overflow; the delay has long reached its cap by then.
    nb::object delay;
    // With BASE_EXPONENTIAL_BACKOFF 2.0 and base_delay 1.0, attempt 3 gives 2.0 ** 3 = 8.0, and
    // then 1.0 * 8.0 = 8.0. A float power that is too large raises OverflowError, which leaves
    // delay unset.
    if (PyObject *power = unless_overflow(PyNumber_Power(g[g.backoff].ptr(), attempt.ptr(), Py_None))) {
        nb::object base = config.attr("base_delay");
        delay = nb::steal(unless_overflow(PyNumber_Multiply(base.ptr(), power)));
        Py_DECREF(power);
    }
    // Capped means the product overflowed or is at least max_delay. A capped call returns
    // max_delay unchanged, without jitter.
    bool capped = !delay.is_valid() || !check(PyObject_RichCompareBool(delay.ptr(), max_delay.ptr(), Py_LT));
    if (is_true(config.attr("jitter"))) {
        // Drawn even when capped, so a seeded generator gives the same sequence either way.
        nb::object factor = g[g.random].attr("uniform")(0, 0.25);
        // Jitter adds between 0% and 25%. For example, 8.0 with a factor of 0.1 becomes 8.8, which
        // stays under a max_delay of 10.0; 9.0 with a factor of 0.2 becomes 10.8, which the next
        // check cuts to 10.0.
        if (!capped) delay = delay + delay * factor;
    }
    if (capped || check(PyObject_RichCompareBool(max_delay.ptr(), delay.ptr(), Py_LT))) return max_delay;
    return delay;
}

/// Ends a retried call with `exc` (the translated failure of `cause`), raised while `cause` is handled.
/// A cause that func or a translator attached is kept; otherwise it is raised from None.
[[noreturn]] void raise_final_failure(nb::handle exc, nb::handle cause) {
    if (!PyExceptionInstance_Check(exc.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // A cause that exc already carries is left as it is; only an exception without one gets its
    // cause set to None.
    if (PyObject *own = PyException_GetCause(exc.ptr()))
        Py_DECREF(own);
    else
        set_cause(exc, nb::none());
    // Only an exception can be the one being handled; a cause of another kind leaves the context as it is.
    if (!PyExceptionInstance_Check(cause.ptr())) raise_object(exc);
    // Making cause the exception being handled gives the raised exc cause as its `__context__`, as
    // a raise inside `except cause:` would.
    HandledException handling(cause);
    raise_object(exc);
}

bool should_retry_exception(nb::handle exc, nb::handle cause, nb::handle config) {
    // Non-retryable types win over retry_on_exceptions. The translated failure and the original
    // cause are both tested, so translating an error cannot make a non-retryable error retryable.
    // An empty tuple skips this test.
    nb::object never = config.attr("non_retryable_exceptions");
    if (is_true(never) && (check(PyObject_IsInstance(exc.ptr(), never.ptr())) ||
                          check(PyObject_IsInstance(cause.ptr(), never.ptr()))))
        return false;
    nb::object retry_on = config.attr("retry_on_exceptions");
    // An empty retry_on_exceptions retries nothing, so every failure becomes final.
    if (!is_true(retry_on)) return false;
    return check(PyObject_IsInstance(exc.ptr(), retry_on.ptr())) ||
           check(PyObject_IsInstance(cause.ptr(), retry_on.ptr()));
}

nb::object function_name(nb::handle func) {
    PyObject *name = nullptr;
    // `__name__` is used when the attribute exists, for example on a function; otherwise, as with
    // a functools.partial, the repr is used.
    if (check(get_optional_attr(func.ptr(), "__name__", &name))) return nb::steal(name);
    return nb::repr(func);
}

/// What _process_retry_exception does before its wait: raises when no retry is due, else logs the
/// failure and returns the delay.
nb::object retry_delay(const Globals &g, Args &a) {
    nb::handle exc = a[0], attempt = a[1], config = a[2], func = a[3], cause = a[4];
    // The attempt loop passes the bound it started with, so the last attempt is always recognised even
    // when the shared configuration changes meanwhile.
    nb::object max_retries = a[5].is_none() ? nb::object(config.attr("max_retries")) : nb::borrow(a[5]);
    if (check(PyObject_RichCompareBool(attempt.ptr(), max_retries.ptr(), Py_GE)) ||
        !should_retry_exception(exc, cause, config))
        raise_final_failure(exc, cause);
    // The message counts attempts from 1. Attempt 0 with max_retries 2 reads "attempt 1/3".
    nb::object max_attempts = max_retries + nb::int_(1);
    nb::object delay = g[g.calculate_delay](attempt, config);
    // The delay is shown with two decimals: 8.8 appears as "8.80" and 10 as "10.00".
    nb::object shown_delay = steal(PyObject_Format(delay.ptr(), nb::str(".2f").ptr()));
    nb::object message = steal(PyUnicode_FromFormat(
        "Function %S failed on attempt %S/%S. Retrying in %S seconds. Error: %S", function_name(func).ptr(),
        (nb::borrow(attempt) + nb::int_(1)).ptr(), max_attempts.ptr(), shown_delay.ptr(), exc.ptr()));
    log_warning(g[g.logger], message);
    return delay;
}

Task process_retry_exception(GlobalsRef g, Args a) {
    // retry_delay raises before any sleep starts when no retry is due, so the final failure
    // reaches the caller without waiting.
    co_await (*g)[g->asyncio].attr("sleep")(retry_delay(*g, a));
    co_return nb::none();
}

/// `(NotImplementedError, *config.non_retryable_exceptions)`, formed at each failure.
nb::object never_retried(nb::handle config) {
    // NotImplementedError is always included. The tuple is rebuilt from the configuration at each
    // failure, so a later change to non_retryable_exceptions is seen.
    nb::object configured = steal(PySequence_Tuple(config.attr("non_retryable_exceptions").ptr()));
    return nb::make_tuple(type_object((PyTypeObject *) PyExc_NotImplementedError)) + configured;
}

long long attempt_count(nb::handle max_retries) {
    int overflow = 0;
    // Values outside the long long range do not raise. They set overflow to +1 or -1 and are
    // handled below.
    long long n = PyLong_AsLongLongAndOverflow(max_retries.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) raise_pending();
    // The comparison with LLONG_MAX keeps `n + 1` from overflowing. For example, max_retries 3
    // gives 4 attempts and a large negative value gives 0.
    if (overflow > 0 || n >= LLONG_MAX) return LLONG_MAX;  // more attempts than any call will ever make
    return overflow < 0 ? 0 : n + 1;
}

/// Translates a failure through the configuration's translators, run as inside `except`: an error
/// they raise has the failure as its context.
nb::object translate_failure(nb::handle config, nb::handle failure) {
    nb::object translated = nb::borrow(failure);
    HandledException handling(failure);
    // Translators run in list order, each receiving the previous one's result. With an empty list
    // the failure is returned unchanged.
    for (nb::handle translate : nb::iter(config.attr("error_translators"))) translated = translate(translated);
    return translated;
}

Task execute_with_retry(GlobalsRef g, nb::object func, nb::object config, nb::object args, nb::object kwargs) {
    // max_retries is read once and later passed to each `_process_retry_exception` call, so the
    // loop bound and the final-attempt test agree.
    Local<nb::object> max_retries{config.attr(g->max_retries)};
    long long max_attempts = attempt_count(max_retries);
    Local<nb::object> last_failure, last_cause;
    for (long long attempt = 0; attempt < max_attempts; ++attempt) {
        try {
            nb::object result = call_with(func, args, kwargs);
            // An awaitable result is awaited inside the try, so an error raised while awaiting is
            // retried like one raised by the call itself.
            if (is_awaitable(*g, result)) {
                nb::object awaited = co_await std::move(result);
                co_return awaited;
            }
            co_return result;
        } catch (nb::python_error &error) {
            last_cause = nb::borrow(exception_object(error));
        }
        // Non-retryable types and anything that is not an Exception, such as KeyboardInterrupt or
        // asyncio.CancelledError, are re-raised at once. They are raised untranslated and without
        // going through `_process_retry_exception`.
        if (check(PyObject_IsInstance(last_cause.ptr(), never_retried(config).ptr())) ||
            !exception_matches(last_cause, PyExc_Exception))
            reraise(last_cause);
        last_failure = translate_failure(config, last_cause);
        // `_process_retry_exception` is looked up in the module at every failure so that a patched
        // version is used. It either raises the final failure or sleeps before the next attempt.
        co_await (*g)[g->process_retry_exception](last_failure, nb::int_(attempt), config, func, last_cause,
                                                  nb::arg("max_retries") = max_retries);
    }
    // Reached only when the loop runs out without `_process_retry_exception` raising. With zero
    // attempts no failure exists and the result is None.
    if (last_failure.is_valid()) raise_final_failure(last_failure, last_cause);
    co_return nb::none();
}

/// The awaitable that runs `func` under `config` when the module's engine was patched or a time limit
/// applies: the engine's coroutine, under asyncio.wait_for when there is a timeout.
nb::object retry_operation(const GlobalsRef &g, nb::handle execute, bool own, nb::handle func, nb::handle config,
                           nb::handle args, nb::handle kwargs) {
    nb::object operation =
        own ? make_coroutine(execute_with_retry(g, nb::borrow(func), nb::borrow(config), nb::borrow(args),
                                                nb::borrow(kwargs)),
                             g->execute_with_retry, g->execute_with_retry, execute)
            : call_with(execute, nb::make_tuple(func, config) + nb::borrow(args), kwargs);
    nb::object timeout = config.attr(g->timeout);
    // wait_for limits the whole run, covering every attempt and every sleep, not each attempt
    // separately.
    if (!timeout.is_none()) operation = (*g)[g->asyncio].attr("wait_for")(operation, nb::arg("timeout") = timeout);
    return operation;
}

Task retry_async(GlobalsRef g, nb::object func, nb::object retry_config, nb::object args, nb::object kwargs) {
    // A falsy retry_config, such as None, is replaced by a fresh default RetryConfig: one attempt,
    // no timeout.
    Local<nb::object> config = is_true(retry_config) ? retry_config : (*g)[g->retry_config_class]();
    Local<nb::object> operation;
    {
        nb::object execute = (*g)[g->execute_with_retry];
        bool own = execute.is(g->execute_with_retry_fn);
        // The direct await below is used only when the engine is unpatched and no timeout is set;
        // every other case needs a real awaitable object.
        if (!own || !nb::object(config.attr(g->timeout)).is_none())
            operation = retry_operation(g, execute, own, func, config, args, kwargs);
    }
    if (!operation.is_valid()) {
        nb::object result = co_await execute_with_retry(g, func, config, args, kwargs);
        co_return result;
    }
    nb::object result = co_await std::move(operation);
    co_return result;
}

// ---- retry ----

[[noreturn, gnu::cold]] void raise_duplicate_keyword(nb::handle target, const char *keyword) {
    // The text of the interpreter's own call: `f(..., retry_config=c, **kwargs)` with retry_config in kwargs.
    raise_format(PyExc_TypeError, "%U() got multiple values for keyword argument '%s'",
                 function_str(target).ptr(), keyword);
}

/// The checks of the call `_retry_async(func, *args, retry_config=config, **kwargs)` on its keywords.
void check_retry_keywords(const Globals &g, nb::handle target, nb::handle kwargs) {
    if (check(PyDict_Contains(kwargs.ptr(), g.retry_config_keyword.ptr())))
        raise_duplicate_keyword(target, "retry_config");
    // Only the module's own `_retry_async` is known to take `func` as a parameter. For a patched
    // target the interpreter reports the clash when the call is made.
    if (target.is(g.retry_async_fn) && check(PyDict_Contains(kwargs.ptr(), g.func_keyword.ptr())))
        raise_format(PyExc_TypeError, "%U() got multiple values for argument 'func'",
                     nb::object(target.attr("__qualname__")).ptr());
}

/// `_retry_async(func, *args, retry_config=config, **kwargs)`: the coroutine, not awaited.
nb::object start_retry(const GlobalsRef &g, nb::handle func, nb::handle args, nb::handle config, nb::handle kwargs) {
    nb::object target = (*g)[g->retry_async];
    check_retry_keywords(*g, target, kwargs);
    // For the unpatched target, a coroutine object runs the C++ body; otherwise the patched
    // function is called.
    if (target.is(g->retry_async_fn))
        return make_coroutine(
            retry_async(g, nb::borrow(func), nb::borrow(config), nb::borrow(args), nb::borrow(kwargs)),
            g->retry_async, g->retry_async, target);
    nb::dict keywords;
    // retry_config is placed in the dict first. The duplicate check above ensures kwargs cannot
    // overwrite it.
    keywords[g->retry_config_keyword] = config;
    check(PyDict_Update(keywords.ptr(), kwargs.ptr()));
    return call_with(target, nb::make_tuple(func) + nb::borrow(args), keywords);
}

Task await_retry(GlobalsRef g, nb::object func, nb::object args, nb::object config, nb::object kwargs) {
    bool own;
    {
        nb::object target = (*g)[g->retry_async];
        own = target.is(g->retry_async_fn);
        // A patched target has its keywords checked inside start_retry instead.
        if (own) check_retry_keywords(*g, target, kwargs);
    }
    if (own) {
        nb::object result = co_await retry_async(g, func, config, args, kwargs);
        co_return result;
    }
    nb::object result = co_await start_retry(g, func, args, config, kwargs);
    co_return result;
}

nb::object decorate(const GlobalsRef &g, nb::handle config_handle, nb::handle func_handle) {
    nb::object config = nb::borrow(config_handle), func = nb::borrow(func_handle);
    nb::object wrapper;
    // Coroutine functions get an async wrapper whose call returns a coroutine. Plain functions get
    // a sync wrapper that blocks until the retries finish.
    if (is_true((*g)[g->asyncio].attr("iscoroutinefunction")(func))) {
        wrapper = coroutine_function({.name = "async_wrapper",
                                      .qualname = "retry.<locals>.decorator.<locals>.async_wrapper",
                                      .module = g->module_name,
                                      .params = {varargs(), varkw()}},
                                     captures(g, func, config),
                                     [](Args a, const GlobalsRef &g, const nb::object &func, const nb::object &config) {
                                         return await_retry(g, func, a.var(), config, a.kw());
                                     });
    } else {
        wrapper = function(
            {.name = "sync_wrapper",
             .qualname = "retry.<locals>.decorator.<locals>.sync_wrapper",
             .module = g->module_name,
             .params = {varargs(), varkw()}},
            captures(g, func, config),
            [](Args &a, const GlobalsRef &g, const nb::object &func, const nb::object &config) -> nb::object {
                // The retries, their delays and their time limit run on the portal's loop; this thread waits.
                nb::object start = function(
                    {.name = "<lambda>",
                     .qualname = "retry.<locals>.decorator.<locals>.sync_wrapper.<locals>.<lambda>",
                     .module = g->module_name},
                    captures(g, func, nb::object(a.var()), config, nb::object(a.kw())),
                    [](Args &, const GlobalsRef &g, nb::handle func, nb::handle args, nb::handle config,
                       nb::handle kwargs) { return start_retry(g, func, args, config, kwargs); });
                // The zero-argument function is what syncify receives. Each call of the wrapper
                // builds its own function, carrying that call's arguments.
                return (*g)[g->syncify](start)();
            });
    }
    // functools.wraps copies func's name, docstring and other metadata onto the wrapper and sets
    // `__wrapped__`.
    return (*g)[g->functools].attr("wraps")(func)(wrapper);
}

/// Whether `target` may be a RetryConfig; functions and methods never are, and for them the model
/// metaclass's instance check (Python code) is skipped.
bool may_be_config(const Globals &g, nb::handle target) {
    // Functions, bound methods and native functions are answered without the isinstance call, so
    // the metaclass's Python check runs only for other callables.
    if (PyFunction_Check(target.ptr()) || PyMethod_Check(target.ptr()) || is_native_function(target)) return false;
    return check(PyObject_IsInstance(target.ptr(), g[g.retry_config_class].ptr()));
}

/// The configuration of the decorator form, given positionally or as `retry_config`. A keyword that
/// was dropped would leave untyped code running with one attempt while its author thinks it retries.
nb::object decorator_config(nb::handle positional, nb::handle keyword) {
    // Both None is allowed. The decorator then captures None, and `_retry_async` substitutes a
    // default RetryConfig at each call.
    if (keyword.is_none()) return nb::borrow(positional);
    if (!positional.is_none())
        raise(PyExc_TypeError, "retry() takes its configuration positionally or as retry_config, not both");
    return nb::borrow(keyword);
}

/// The body of a typing overload, which never runs: it does nothing.
Task overload_body(Args) { co_return nb::none(); }

}  // namespace

void exec_retry(nb::module_ &m) {
    m.doc() = "Defines retry and timeout utilities.\n\nReferences:\n    NONE\n";
    m.attr("asyncio") = import("asyncio");
    m.attr("functools") = import("functools");
    m.attr("inspect") = import("inspect");
    m.attr("random") = import("random");
    nb::module_ typing = from_import(m, "typing", {"Any", "Callable", "TypeVar", "overload"});
    nb::object any = m.attr("Any"), callable = m.attr("Callable");
    from_import(m, "pydantic", {"BaseModel", "Field", "model_validator"});
    nb::object base_model = m.attr("BaseModel"), field = m.attr("Field");
    m.attr("syncify") = import_from("vexa_core.concurrency", "syncify");
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");

    nb::object module_name = m.attr("__name__");
    m.attr("logger") = m.attr("LoggerManager")().attr("get_logger")(module_name);
    nb::object T = typing.attr("TypeVar")("T");
    m.attr("T") = T;
    // This float is the base of the exponential backoff, so each attempt's delay is twice the
    // previous one's before capping and jitter.
    m.attr("BASE_EXPONENTIAL_BACKOFF") = 2.0;

    nb::object int_type = type_object(&PyLong_Type), float_type = type_object(&PyFloat_Type);
    nb::handle exception = PyExc_Exception;
    // This builds the annotation `tuple[type[Exception], ...]`.
    nb::object exception_types = type_object(&PyTuple_Type)[nb::make_tuple(type_object(&PyType_Type)[exception],
                                                                             nb::handle(Py_Ellipsis))];
    nb::list translator_params;
    translator_params.append(exception);
    // This builds the annotation `Callable[[Exception], Exception]`.
    nb::object translator = callable[nb::make_tuple(translator_params, exception)];
    ClassBuilder config("RetryConfig", nb::make_tuple(base_model), "Configuration for retry behavior.");
    // The defaults give one attempt (max_retries 0), a first delay of 1.0 seconds and a cap of
    // 10.0 seconds.
    config.annotate("max_retries", int_type, field(0, nb::arg("ge") = 0));
    config.annotate("base_delay", float_type, field(1.0, nb::arg("gt") = 0.0));
    config.annotate("max_delay", float_type, field(10.0, nb::arg("gt") = 0.0));
    config.annotate("jitter", type_object(&PyBool_Type), nb::bool_(true));
    config.annotate("timeout", float_type | nb::none(), field(nb::none(), nb::arg("gt") = 0.0));
    config.annotate("retry_on_exceptions", exception_types, field(nb::make_tuple(exception)));
    // By default, TimeoutError is never retried.
    config.annotate("non_retryable_exceptions", exception_types,
                    field(nb::make_tuple(nb::handle(PyExc_TimeoutError))));
    config.annotate("error_translators", type_object(&PyList_Type)[translator],
                    field(nb::arg("default_factory") = type_object(&PyList_Type)));
    config.method({.name = "validate_delay_constraints",
                   .doc = "Ensures max_delay is not below base_delay.",
                   .params = {arg("self")},
                   .returns = nb::str("RetryConfig")},
                  validate_delay_constraints);
    // With mode "after", the validator runs on the built model, once the field constraints have
    // passed.
    config.decorate("validate_delay_constraints", m.attr("model_validator")(nb::arg("mode") = "after"));
    nb::object retry_config = config.build();
    m.attr("RetryConfig") = retry_config;

    // One shared state object is captured by every closure below. The closures see it through
    // GlobalsRef, which is const.
    State<Globals> globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    def(m,
        {.name = "_calculate_delay",
         .doc = "Returns the delay before the next attempt: exponential backoff, optional jitter, capped.",
         .params = {arg("attempt").ann(int_type), arg("config").ann(retry_config)},
         .returns = nb::borrow(float_type)},
        captures(g), [](Args &a, const GlobalsRef &g) { return calculate_delay(*g, a[0], a[1]); });

    def_async(m,
              {.name = "_retry_async",
               .doc = "Runs func with retries under retry_config, or the defaults when none is given.",
               .params = {arg("func").ann(callable[nb::make_tuple(nb::handle(Py_Ellipsis), any)]), varargs().ann(any),
                          kwonly("retry_config").ann(retry_config | nb::none()) = nb::none(), varkw().ann(any)},
               .returns = T},
              captures(g), [](Args a, const GlobalsRef &g) {
                  return retry_async(g, nb::borrow(a[0]), nb::borrow(a[2]), a.var(), a.kw());
              });

    def_async(m,
              {.name = "_execute_with_retry",
               .doc = "Calls func until it succeeds or the retry rules give up.",
               .params = {arg("func").ann(callable[nb::make_tuple(nb::handle(Py_Ellipsis), any)]),
                          arg("config").ann(retry_config), varargs().ann(any), varkw().ann(any)},
               .returns = T},
              captures(g), [](Args a, const GlobalsRef &g) {
                  return execute_with_retry(g, nb::borrow(a[0]), nb::borrow(a[1]), a.var(), a.kw());
              });
    // These must be set after the two functions exist. They are read back from the module so that
    // the identity tests compare against exactly these attribute values.
    globals->retry_async_fn = m.attr("_retry_async");
    globals->execute_with_retry_fn = m.attr("_execute_with_retry");

    def_async(m,
              {.name = "_process_retry_exception",
               .doc = "Raises the failure when no retry is due; otherwise logs it and waits out the delay.",
               .params = {arg("exc").ann(exception), arg("attempt").ann(int_type), arg("config").ann(retry_config),
                          arg("func").ann(callable[nb::make_tuple(nb::handle(Py_Ellipsis), any)]),
                          arg("cause").ann(exception), kwonly("max_retries").ann(int_type | nb::none()) = nb::none()},
               .returns = nb::none()},
              captures(g), [](Args a, const GlobalsRef &g) { return process_retry_exception(g, std::move(a)); });

    nb::object any_callable = callable[nb::make_tuple(nb::handle(Py_Ellipsis), any)];
    nb::list decorator_params;
    decorator_params.append(any_callable);
    nb::object decorator_type = callable[nb::make_tuple(decorator_params, any_callable)];
    // The two call forms for static type checkers.
    nb::object direct_form = coroutine_function(
        {.name = "retry",
         .module = module_name,
         .params = {arg("func").ann(any_callable), varargs().ann(any),
                    kwonly("retry_config").ann(retry_config | nb::none()) = nb::none(), varkw().ann(any)},
         .returns = T},
        overload_body);
    nb::object decorator_form = function(
        {.name = "retry", .module = module_name, .params = {arg("config").ann(retry_config | nb::none()) = nb::none()},
         .returns = decorator_type},
        [](Args &) { return nb::none(); });
    record_overloads(module_name, "retry", {direct_form, decorator_form});
    def(m,
        {.name = "retry",
         .doc = "Retries a callable with exponential backoff.\n\n"
                "Called with a callable, returns a coroutine that runs it under `retry_config`. Called with a "
                "RetryConfig (positionally or as `retry_config`) or nothing, returns a decorator for coroutine "
                "functions and plain functions.",
         .params = {arg("func_or_config").ann(any_callable | retry_config | nb::none()) = nb::none(),
                    varargs().ann(any),
                    kwonly("retry_config").ann(retry_config | nb::none()) = nb::none(), varkw().ann(any)},
         .returns = T | decorator_type},
        captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
            nb::object target = nb::borrow(a[0]);
            // A callable that is not a RetryConfig selects the direct form. It returns a coroutine
            // that, when awaited, runs target with the remaining arguments.
            if (PyCallable_Check(target.ptr()) && !may_be_config(*g, target)) {
                return make_coroutine(await_retry(g, target, a.var(), nb::borrow(a[2]), a.kw()),
                                      nb::str("async_wrapper"), nb::str("retry.<locals>.async_wrapper"));
            }
            // Everything else selects the decorator form. The configuration is resolved once here
            // and captured by every function the decorator wraps.
            nb::object config = decorator_config(target, a[2]);
            return function({.name = "decorator", .qualname = "retry.<locals>.decorator", .module = g->module_name,
                             .params = {arg("func")}},
                            captures(g, config), [](Args &d, const GlobalsRef &g, const nb::object &config) {
                                return decorate(g, config, d[0]);
                            });
        });
}
