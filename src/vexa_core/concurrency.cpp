// vexa_core.concurrency: bridges between blocking and asynchronous code, and bounded parallel gathering
#include <vector>

#include "runtime/context.h"
#include "runtime/globals.h"
#include "runtime/locks.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

const char *const REENTRANT_WARNING =
    "syncify() called re-entrantly from within the portal's own event loop thread; falling back to a temporary "
    "scoped portal for this call. This indicates nested sync/async bridging in the call stack and may be worth "
    "flattening.";

/// The module namespace, read at call time so a patched module attribute is seen, and the interned
/// names the functions look up in it.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object anyio = interned("anyio");
    nb::object asyncio = interned("asyncio");
    nb::object atexit = interned("atexit");
    nb::object threading = interned("threading");
    nb::object logger = interned("logger");
    nb::object start_blocking_portal = interned("start_blocking_portal");
    nb::object reentrant_call_message = interned("_REENTRANT_CALL_MESSAGE");
    nb::object fallback_state = interned("_fallback_state");
    nb::object user_call_error = interned("_UserCallError");
    nb::object default_portal_mgr = interned("_default_portal_mgr");
    nb::object stop_default_portal = interned("_stop_default_portal");
    nb::object get_default_portal = interned("get_default_portal");
    nb::object in_fallback_portal = interned("_in_fallback_portal");
    nb::object run_marked_as_fallback = interned("_run_marked_as_fallback");
    nb::object call_via_fallback_portal = interned("_call_via_fallback_portal");
};
using GlobalsRef = State<const Globals>;

// ---- _DefaultPortalManager ----

/// Whether a portal still accepts calls. anyio forgets the loop thread once the portal stops, which also
/// happens when a BaseException that is no Exception escaped one of its calls and took its loop down.
bool portal_is_running(nb::handle portal) {
    PyObject *thread_id = nullptr;
    if (check(get_optional_attr(portal.ptr(), "_event_loop_thread_id", &thread_id)) == 0) return true;
    bool running = thread_id != Py_None;
    Py_DECREF(thread_id);
    return running;
}

/// Stops a portal that is no longer the default one and waits for its thread, outside the manager's
/// lock. Its loop may be going down already (a BaseException took it): whatever its stop reports then
/// is of no concern to the caller, who only asked for the new portal.
void stop_retired_portal(nb::handle cm) {
    PyObject *r = PyObject_CallMethod(cm.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (r) {
        Py_DECREF(r);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
    PyErr_Clear();
}

nb::object default_portal(const Globals &g, nb::handle self) {
    nb::object retired;
    nb::object portal;
    {
        HeldLock held(self.attr("_lock"));
        portal = self.attr("_portal");
        if (!portal.is_none() && portal_is_running(portal)) return portal;
        nb::object previous = self.attr("_cm");
        nb::object cm = g[g.start_blocking_portal]();
        portal = cm.attr("__enter__")();
        // One exit hook per manager, registered with its first portal: it stops whichever portal the
        // manager runs at exit, so replaced portals leave nothing behind in the exit registry.
        if (previous.is_none()) g[g.atexit].attr("register")(g[g.stop_default_portal], self);
        self.attr("_cm") = cm;
        self.attr("_portal") = portal;
        retired = previous;
    }
    // A stopped or retired default portal is replaced: it is stopped and forgotten.
    if (!retired.is_none()) stop_retired_portal(retired);
    return portal;
}

// ---- syncify and its fallback ----

/// Makes the default manager start a new portal on its next use, when `portal` is still its portal.
void retire_default_portal(const Globals &g, nb::handle portal) {
    nb::object manager = g[g.default_portal_mgr];
    HeldLock held(manager.attr("_lock"));
    if (nb::object(manager.attr("_portal")).is(portal)) manager.attr("_portal") = nb::none();
}

/// The portal task of one syncify call: an Exception of the user's coroutine travels back wrapped in
/// _UserCallError, so that it cannot be taken for the portal's own RuntimeError. `default_portal` is
/// the portal that runs it when that is the default one, else null.
Task run_user_call(GlobalsRef g, nb::object async_func, nb::object args, nb::object kwargs,
                   nb::object default_portal) {
    nb::object failure;
    try {
        nb::object result = co_await call_with(async_func, args, kwargs);
        co_return result;
    } catch (nb::python_error &e) {
        nb::handle exc = exception_object(e);
        if (!exception_matches(exc, PyExc_Exception)) {
            // Any other BaseException but cancellation takes the portal's loop down with it once anyio
            // re-raises it there. The manager lets go of the portal now, before the caller can call
            // again, so that no later call reaches a loop that is shutting down.
            nb::object cancelled = (*g)[g->asyncio].attr("CancelledError");
            if (default_portal.is_valid() && !exception_matches(exc, cancelled.ptr()))
                retire_default_portal(*g, default_portal);
            throw;
        }
        failure = nb::borrow(exc);
    }
    raise_from((*g)[g->user_call_error](failure), failure);
}

/// Raises the user's exception carried by `wrapped` in the calling thread, as the same object.
[[noreturn]] void raise_user_error(nb::handle wrapped) {
    nb::object user = steal(PyException_GetCause(wrapped.ptr()) ?: Py_NewRef(Py_None));
    if (user.is_none()) reraise(wrapped);
    // A cause that the user's code attached itself is part of its error and stays.
    if (PyObject *own = PyException_GetCause(user.ptr())) {
        Py_DECREF(own);
        reraise(user);
    }
    raise_from(user, wrapped);
}

nb::object syncify_call(const GlobalsRef &g, const nb::object &async_func, const nb::object &portal, Args &a) {
    nb::object args = a.var(), kwargs = a.kw();
    if (portal.is_none() && is_true((*g)[g->in_fallback_portal]()))
        return (*g)[g->call_via_fallback_portal](async_func, args, kwargs);
    nb::object p = portal.is_none() ? (*g)[g->get_default_portal]() : portal;
    nb::object default_portal = portal.is_none() ? p : nb::object();
    nb::object call = coroutine_function(
        {.name = "_call", .qualname = "syncify.<locals>._wrapper.<locals>._call", .module = g->module_name},
        captures(g, async_func, args, kwargs, default_portal),
        [](Args, const GlobalsRef &g, const nb::object &async_func, const nb::object &args, const nb::object &kwargs,
           const nb::object &default_portal) {
            return run_user_call(g, async_func, args, kwargs, default_portal);
        });
    try {
        return p.attr("call")(call);
    } catch (nb::python_error &e) {
        nb::handle exc = exception_object(e);
        if (exception_matches(exc, (*g)[g->user_call_error].ptr())) raise_user_error(exc);
        if (!exception_matches(exc, PyExc_RuntimeError)) throw;
        nb::object text = nb::str(exc);
        if (!contains(text, (*g)[g->reentrant_call_message])) throw;
    }
    log_warning((*g)[g->logger], REENTRANT_WARNING);
    return (*g)[g->call_via_fallback_portal](async_func, args, kwargs);
}

/// Resets the fallback mark when the marked task ends, however it ends.
struct FallbackMark {
    FallbackMark(nb::object s, nb::object t) : state(std::move(s)), token(std::move(t)) {}
    FallbackMark(FallbackMark &&) = default;
    nb::object state, token;
    template <class V>
    void visit(V &&v) {
        v(state);
        v(token);
    }
    ~FallbackMark() {
        if (!state.is_valid()) return;  // released by the collector
        // Runs while an exception may be unwinding: keep any pending error apart from the reset.
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethod(state.ptr(), "reset", "O", token.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(state.ptr());
        PyErr_SetRaisedException(pending);
    }
};

FallbackMark mark_as_fallback(const Globals &g) {
    nb::object state = g[g.fallback_state];
    nb::object token = state.attr("set")(nb::handle(Py_True));
    return FallbackMark(state, token);
}

Task run_marked_as_fallback(GlobalsRef g, Args a) {
    Local<FallbackMark> mark{mark_as_fallback(*g)};
    nb::object result = co_await call_unpacked(a[0], a[1], a[2]);
    co_return result;
}

// ---- asyncify ----

/// `anyio.to_thread.run_sync(partial(func, *args, **kwargs), ...)`: the awaitable, not awaited.
nb::object start_in_worker(const Globals &g, nb::handle partial, nb::handle func, nb::handle cancellable,
                           nb::handle limiter, const Args &a) {
    nb::object run_sync = g[g.anyio].attr("to_thread").attr("run_sync");
    nb::object call = call_with(partial, nb::make_tuple(func) + a.var(), a.kw());
    return run_sync(call, nb::arg("abandon_on_cancel") = cancellable, nb::arg("limiter") = limiter);
}

/// `(*args: P.args, **kwargs: P.kwargs)` of both wrappers, annotated with text as in a module that
/// postpones the evaluation of its annotations.
std::vector<Param> wrapper_params() {
    return {varargs().ann(nb::str("P.args")), varkw().ann(nb::str("P.kwargs"))};
}

Task run_in_worker(GlobalsRef g, nb::object partial, nb::object func, nb::object cancellable, nb::object limiter,
                   Args a) {
    nb::object result = co_await start_in_worker(*g, partial, func, cancellable, limiter, a);
    co_return result;
}

// ---- parallel_gather ----

bool is_coroutine(nb::handle asyncio, nb::handle o) {
    // asyncio.iscoroutine answers yes for these two types without looking further.
    if (PyCoro_CheckExact(o.ptr()) || is_native_coroutine(o)) return true;
    return is_true(asyncio.attr("iscoroutine")(o));
}

void close_coroutines(nb::handle asyncio, nb::handle coroutines) {
    for (nb::handle c : coroutines)
        if (is_coroutine(asyncio, c)) c.attr("close")();
}

[[noreturn, gnu::cold]] void raise_not_a_coroutine(nb::handle item, size_t index) {
    raise_format(PyExc_TypeError,
                 "Expected coroutine objects, got %R at index %zu. Pass coroutine expressions (e.g., worker(item)), "
                 "not tasks.",
                 type_name_of(item).ptr(), index);
}

/// The running asyncio loop of this thread, or null when there is none.
nb::object running_asyncio_loop(nb::handle asyncio) {
    PyObject *loop = PyObject_CallNoArgs(nb::object(asyncio.attr("get_running_loop")).ptr());
    if (loop) return nb::steal(loop);
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) raise_pending();
    PyErr_Clear();
    return {};
}

/// What every task of one capped call shares: the semaphore and the method names, made once per call.
struct CapState {
    nb::object semaphore;
    nb::str acquire{"acquire"}, release{"release"}, close{"close"};
    nb::str name{"_task"}, qualname{"parallel_gather.<locals>._task"};
    template <class V>
    void visit(V &&v) {
        v(semaphore);
    }
};

/// One coroutine under the call's cap. asyncio.Semaphore's `async with` is exactly acquire() and
/// release(); calling them directly spares two coroutine frames per task.
Task run_capped(State<const CapState> cap, nb::object coroutine) {
    nb::object error, result;
    bool acquired = false;
    try {
        co_await call_method(cap->semaphore, cap->acquire);
        acquired = true;
        result = co_await coroutine;
    } catch (nb::python_error &e) {
        error = nb::borrow(exception_object(e));
    }
    if (acquired) call_method(cap->semaphore, cap->release);
    // A coroutine whose task was cancelled while it waited never started; closing it discards it quietly.
    // Closing a built-in or native coroutine that was awaited to its end does nothing, so it is skipped.
    if (!acquired || !(PyCoro_CheckExact(coroutine.ptr()) || is_native_coroutine(coroutine)))
        call_method(coroutine, cap->close);
    if (error.is_valid()) reraise(error);
    co_return result;
}

/// Starts one task per coroutine on the running loop, each under the call's cap when there is one.
void start_tasks(nb::handle asyncio, nb::handle loop, nb::handle coroutines, nb::handle max_concurrency,
                 nb::list tasks) {
    State<CapState> cap;
    if (!max_concurrency.is_none()) {
        cap = make_state<CapState>();
        cap->semaphore = asyncio.attr("Semaphore")(max_concurrency);
    }
    // What asyncio.create_task does for a task without name or context, minus a Python frame per task.
    nb::object create_task = loop.attr("create_task");
    for (nb::handle c : coroutines) {
        // The `_task` wrapper's coroutine objects are made directly: the function itself never escapes.
        nb::object coroutine =
            cap.is_valid() ? make_coroutine(run_capped(cap, nb::borrow(c)), cap->name, cap->qualname) : nb::borrow(c);
        tasks.append(create_task(coroutine));
    }
}

Task parallel_gather_body(GlobalsRef g, Args a) {
    Local<nb::object> asyncio{(*g)[g->asyncio]};
    nb::handle coroutines = a.var(), max_concurrency = a[1];
    size_t n = nb::len(coroutines);
    if (n == 0) co_return nb::list();
    if (!max_concurrency.is_none() &&
        check(PyObject_RichCompareBool(max_concurrency.ptr(), nb::int_(0).ptr(), Py_LE))) {
        close_coroutines(asyncio, coroutines);
        raise(PyExc_ValueError, "max_concurrency must be greater than 0 when provided.");
    }
    for (size_t i = 0; i < n; ++i) {
        nb::object item = steal(PySequence_GetItem(coroutines.ptr(), (Py_ssize_t) i));
        if (!is_coroutine(asyncio, item)) {
            close_coroutines(asyncio, coroutines);
            raise_not_a_coroutine(item, i);
        }
    }

    // Tasks need the caller's asyncio loop. Without one (under trio, or in plain code), asyncio's own
    // fallbacks would make a loop as a side effect or report a missing "current" loop instead.
    Local<nb::object> loop{running_asyncio_loop(asyncio)};
    if (!loop.is_valid()) {
        close_coroutines(asyncio, coroutines);
        raise(PyExc_RuntimeError, "An asyncio event loop must be running to await parallel_gather().");
    }

    Local<nb::list> tasks;
    Local<nb::object> error;
    try {
        start_tasks(asyncio, loop, coroutines, max_concurrency, tasks);
        nb::object results = co_await asyncio.attr("gather")(*tasks);
        co_return results;
    } catch (nb::python_error &e) {
        nb::handle exc = exception_object(e);
        if (!exception_matches(exc, PyExc_Exception) && !exception_matches(exc, asyncio.attr("CancelledError").ptr()))
            throw;
        error = nb::borrow(exc);
    }
    // Walked as a Python loop walks the list: a task's done() may change it.
    for (nb::handle t : nb::iter(tasks))
        if (!is_true(t.attr("done")())) t.attr("cancel")();
    if (tasks.size() > 0) co_await asyncio.attr("gather")(*tasks, nb::arg("return_exceptions") = true);
    // A capped task cancelled before its first step never ran its wrapper, so the coroutine it was given
    // was never closed; one whose task was never made (task creation failed) neither. Every task in the
    // list has finished now, so closing the coroutines discards exactly those and does nothing to the rest;
    // one still suspended belongs to a task that code run by done() took out of the list, and stays its.
    nb::str suspended("cr_suspended");
    for (nb::handle c : coroutines)
        if (is_coroutine(asyncio, c) && !is_true(attr_or_none(c, suspended))) c.attr("close")();
    reraise(error);
}

}  // namespace

void exec_concurrency(nb::module_ &m) {
    m.doc() = "Defines utilities for bridging synchronous and asynchronous code.";
    nb::module_ asyncio = import("asyncio");
    nb::module_ anyio = import("anyio");
    nb::module_ typing = import("typing");
    m.attr("asyncio") = asyncio;
    m.attr("atexit") = import("atexit");
    m.attr("contextvars") = import("contextvars");
    m.attr("threading") = import("threading");
    m.attr("anyio") = anyio;
    from_import(m, "anyio.from_thread", {"BlockingPortal", "start_blocking_portal"});
    m.attr("Any") = typing.attr("Any");
    from_import(m, "collections.abc", {"Awaitable", "Callable", "Coroutine"});
    m.attr("ContextManager") = typing.attr("ContextManager");
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");
    nb::object blocking_portal = m.attr("BlockingPortal"), any = m.attr("Any"), callable_abc = m.attr("Callable"),
               awaitable_abc = m.attr("Awaitable"), coroutine_abc = m.attr("Coroutine");

    nb::object P = typing.attr("ParamSpec")("P");
    nb::object R = typing.attr("TypeVar")("R");
    nb::object T = typing.attr("TypeVar")("T");
    m.attr("P") = P;
    m.attr("R") = R;
    m.attr("T") = T;

    nb::object module_name = m.attr("__name__");
    m.attr("logger") = m.attr("LoggerManager")().attr("get_logger")(module_name);
    m.attr("_REENTRANT_CALL_MESSAGE") = "cannot be called from the event loop thread";
    nb::object context_var = m.attr("contextvars").attr("ContextVar");
    m.attr("_fallback_state") = context_var("_fallback_state", nb::arg("default") = false);
    nb::dict module_annotations;
    module_annotations["_fallback_state"] = context_var[type_object(&PyBool_Type)];
    m.attr("__annotations__") = module_annotations;

    m.attr("_UserCallError") = exception_class(
        "_UserCallError", PyExc_Exception,
        "Carries an exception raised by the user's coroutine across the portal, apart from the portal's own errors.");

    GlobalsRef g = make_state<Globals>(m);
    ClassBuilder manager("_DefaultPortalManager", nb::make_tuple(),
                         "Lazily starts and owns the process-wide blocking portal.");
    manager.annotate("_lock", m.attr("threading").attr("Lock"));
    manager.annotate("_portal", blocking_portal | nb::none());
    manager.annotate("_cm", m.attr("ContextManager")[blocking_portal] | nb::none());
    manager.method({.name = "__init__", .params = {arg("self")}}, captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
        a[0].attr("_lock") = (*g)[g->threading].attr("Lock")();
        a[0].attr("_portal") = nb::none();
        a[0].attr("_cm") = nb::none();
        return nb::none();
    });
    manager.method({.name = "get", .doc = "Returns the default portal, starting it on first use.",
                    .params = {arg("self")}, .returns = blocking_portal},
                   captures(g), [](Args &a, const GlobalsRef &g) -> nb::object { return default_portal(*g, a[0]); });
    m.attr("_DefaultPortalManager") = manager.build();
    m.attr("_default_portal_mgr") = m.attr("_DefaultPortalManager")();

    def(m, {.name = "_stop_default_portal", .doc = "Stops the portal that `manager` runs, at interpreter exit.",
            .params = {arg("manager").ann(m.attr("_DefaultPortalManager"))}, .returns = nb::none()},
        [](Args &a) -> nb::object {
            nb::object cm = a[0].attr("_cm");
            if (!cm.is_none()) cm.attr("__exit__")(nb::none(), nb::none(), nb::none());
            return nb::none();
        });

    def(m, {.name = "get_default_portal", .doc = "Returns the process-wide blocking portal, started on first use.",
            .returns = blocking_portal},
        captures(g), [](Args &, const GlobalsRef &g) -> nb::object { return (*g)[g->default_portal_mgr].attr("get")(); });

    def(m, {.name = "_in_fallback_portal", .doc = "Whether the current context runs inside a temporary portal.",
            .returns = type_object(&PyBool_Type)},
        captures(g), [](Args &, const GlobalsRef &g) -> nb::object { return (*g)[g->fallback_state].attr("get")(); });

    nb::object tuple_type = type_object(&PyTuple_Type);
    nb::object dict_type = type_object(&PyDict_Type);
    def_async(m,
              {.name = "_run_marked_as_fallback",
               .doc = "Awaits the coroutine function with the fallback mark set in this task's context.",
               .params = {arg("async_func").ann(callable_abc[nb::make_tuple(P, awaitable_abc[R])]),
                          arg("args").ann(tuple_type), arg("kwargs").ann(dict_type)},
               .returns = R},
              captures(g), [](Args a, const GlobalsRef &g) { return run_marked_as_fallback(g, std::move(a)); });

    nb::object partial = import_from("functools", "partial");
    def(m,
        {.name = "_call_via_fallback_portal",
         .doc = "Runs one call on a temporary portal that lives only for that call.",
         .params = {arg("async_func").ann(callable_abc[nb::make_tuple(P, awaitable_abc[R])]),
                    arg("args").ann(tuple_type), arg("kwargs").ann(dict_type)},
         .returns = R},
        captures(g, partial), [](Args &a, const GlobalsRef &g, const nb::object &partial) -> nb::object {
            nb::object start = partial((*g)[g->run_marked_as_fallback], a[0], a[1], a[2]);
            return with_context((*g)[g->start_blocking_portal](),
                                [&](nb::handle fallback_portal) { return fallback_portal.attr("call")(start); });
        });

    nb::object bool_type = type_object(&PyBool_Type);
    nb::object limiter_type = anyio.attr("CapacityLimiter");
    def(m,
        {.name = "asyncify",
         .doc = "Turns a blocking function into a coroutine function that runs it in a worker thread.",
         .params = {arg("func").ann(callable_abc[nb::make_tuple(P, R)]),
                    kwonly("cancellable").ann(bool_type) = nb::bool_(false),
                    kwonly("limiter").ann(limiter_type | nb::none()) = nb::none()},
         .returns = callable_abc[nb::make_tuple(P, awaitable_abc[R])]},
        captures(g, partial),
        [](Args &a, const GlobalsRef &g, const nb::object &partial) {
            return coroutine_function(
                {.name = "_wrapper", .qualname = "asyncify.<locals>._wrapper", .module = g->module_name,
                 .params = wrapper_params(), .returns = nb::str("R")},
                captures(g, partial, nb::borrow(a[0]), nb::borrow(a[1]), nb::borrow(a[2])),
                [](Args w, const GlobalsRef &g, const nb::object &partial, const nb::object &func,
                   const nb::object &cancellable, const nb::object &limiter) {
                    return run_in_worker(g, partial, func, cancellable, limiter, std::move(w));
                });
        });

    def(m,
        {.name = "syncify",
         .doc = "Turns a coroutine function into a blocking function that runs it on a blocking portal.",
         .params = {arg("async_func").ann(callable_abc[nb::make_tuple(P, awaitable_abc[R])]),
                    kwonly("portal").ann(blocking_portal | nb::none()) = nb::none()},
         .returns = callable_abc[nb::make_tuple(P, R)]},
        captures(g), [](Args &a, const GlobalsRef &g) {
            return function({.name = "_wrapper", .qualname = "syncify.<locals>._wrapper", .module = g->module_name,
                             .params = wrapper_params(), .returns = nb::str("R")},
                            captures(g, nb::borrow(a[0]), nb::borrow(a[1])),
                            [](Args &w, const GlobalsRef &g, const nb::object &async_func, const nb::object &portal) {
                                return syncify_call(g, async_func, portal, w);
                            });
        });

    def(m,
        {.name = "_close_coroutines",
         .doc = "Closes every coroutine object among the arguments, so none is left un-awaited.",
         .params = {arg("coroutines").ann(tuple_type)},
         .returns = nb::none()},
        captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
            close_coroutines((*g)[g->asyncio], a[0]);
            return nb::none();
        });

    def_async(m,
              {.name = "parallel_gather",
               .doc = "Runs coroutines concurrently and returns their results in argument order.\n\n"
                      "At most `max_concurrency` of them run at once when it is given. When one fails, or the "
                      "awaiting task is cancelled, the unfinished ones are cancelled and awaited before the "
                      "exception propagates.",
               .params = {varargs("coroutines").ann(coroutine_abc[nb::make_tuple(any, any, T)]),
                          kwonly("max_concurrency").ann(type_object(&PyLong_Type) | nb::none()) =
                              nb::none()},
               .returns = type_object(&PyList_Type)[T]},
              captures(g), [](Args a, const GlobalsRef &g) { return parallel_gather_body(g, std::move(a)); });
}
