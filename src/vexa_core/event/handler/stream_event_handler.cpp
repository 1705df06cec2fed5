// vexa_core.event.handler.stream_event_handler: the handler that queues event texts for a draining stream
#include <cmath>
#include <memory>

#include "runtime/runtime.h"

using namespace vx;

namespace {

struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object asyncio = interned("asyncio"), stream_class = interned("_EventTextStream");
    nb::object queue = interned("queue"), stream_delay = interned("stream_delay");
    nb::object queue_class = interned("Queue"), queue_full = interned("QueueFull");
    nb::object put = interned("put"), put_nowait = interned("put_nowait"), get = interned("get");
    nb::object get_nowait = interned("get_nowait"), empty = interned("empty"), sleep = interned("sleep");
    nb::object model_dump_json = interned("model_dump_json");
    nb::object handler = interned("_handler"), finished = interned("_finished"), running = interned("_running");
    nb::object started = interned("_started");
};
using GlobalsRef = State<const Globals>;

/// The end mark on a handler's queue: the StopIteration class itself, so no text can end a stream.
PyObject *end_mark() noexcept { return PyExc_StopIteration; }

// ---- _EventTextStream ----

const char *const event_text_stream_doc =
    "The asynchronous generator that StreamEventHandler.stream returns: it yields the event texts of\n"
    "the handler's queue, in order, until it takes the end mark that close() queued.";

bool flag(nb::handle self, const nb::object &name) { return is_true(self.attr(name)); }
void set_flag(nb::handle self, const nb::object &name, bool value) {
    check(PyObject_SetAttr(self.ptr(), name.ptr(), value ? Py_True : Py_False));
}

/// Whether the queue is exactly asyncio's own, whose `get` and `put` return at once when an item or
/// room is there; for such a queue the non-waiting forms do the same without a coroutine per item.
bool is_plain_queue(const Globals &g, nb::handle queue) {
    return type_of(queue).is(g[g.asyncio].attr(g.queue_class));
}

/// The queue that the stream drains.
nb::object handler_queue(const Globals &g, nb::handle stream) { return stream.attr(g.handler).attr(g.queue); }

/// Takes the next item, as `await queue.get()` does.
Task next_item(GlobalsRef g, nb::object queue) {
    if (is_plain_queue(*g, queue) && !is_true(queue.attr(g->empty)())) co_return queue.attr(g->get_nowait)();
    nb::object item = co_await call_method(queue, g->get);
    co_return item;
}

[[noreturn]] void raise_running(const char *operation) {
    raise_format(PyExc_RuntimeError, "%s(): asynchronous generator is already running", operation);
}

/// One step of the generator: the next text, or StopAsyncIteration once the end mark is taken. An
/// error while waiting (cancellation included) ends the generator, as it would leave a generator body.
Task stream_step(GlobalsRef g, nb::object self, nb::object sent, const char *operation) {
    if (flag(self, g->finished)) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        raise_pending();
    }
    if (flag(self, g->running)) raise_running(operation);
    if (!sent.is_none() && !flag(self, g->started))
        raise(PyExc_TypeError, "can't send non-None value to a just-started async generator");
    set_flag(self, g->started, true);
    set_flag(self, g->running, true);
    nb::object item;
    std::exception_ptr failure;
    try {
        item = co_await next_item(g, handler_queue(*g, self));
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    set_flag(self, g->running, false);
    if (failure || item.is(end_mark())) set_flag(self, g->finished, true);
    if (failure) std::rethrow_exception(failure);
    if (item.is(end_mark())) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        raise_pending();
    }
    co_return item;
}

Task stream_throw(GlobalsRef g, Args a) {
    nb::handle self = a[0];
    if (flag(self, g->running)) raise_running("athrow");
    if (flag(self, g->finished)) co_return nb::none();
    nb::object exc = thrown_exception(a[1], a[2]);
    if (!a[3].is_none()) check(PyException_SetTraceback(exc.ptr(), a[3].ptr()));
    // The body catches nothing: the exception leaves it and the generator is over. A started body
    // cannot let StopAsyncIteration or StopIteration out, as the interpreter turns them into a
    // RuntimeError there; an unstarted one lets the exception pass as it is.
    bool started = flag(self, g->started);
    set_flag(self, g->started, true);
    set_flag(self, g->finished, true);
    for (PyObject *stop : {PyExc_StopAsyncIteration, PyExc_StopIteration}) {
        if (!started || !PyErr_GivenExceptionMatches(exc.ptr(), stop)) continue;
        nb::object name = steal(PyType_GetName((PyTypeObject *) stop));
        nb::object error = steal(PyUnicode_FromFormat("async generator raised %U", name.ptr()));
        raise_from(steal(PyObject_CallOneArg(PyExc_RuntimeError, error.ptr())), exc);
    }
    raise_object(exc);
}

Task stream_close(GlobalsRef g, Args a) {
    nb::handle self = a[0];
    if (flag(self, g->running)) raise_running("aclose");
    set_flag(self, g->finished, true);
    co_return nb::none();
}

nb::object make_event_text_stream(const nb::module_ &m, const GlobalsRef &g) {
    ClassBuilder cls("_EventTextStream", nb::make_tuple(type_object(&PyBaseObject_Type)), event_text_stream_doc);
    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object any = import_from("typing", "Any");

    cls.method({.name = "__init__", .params = {arg("self"), arg("handler")}, .returns = nb::none()},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::handle self = a[0];
                   self.attr(g->handler) = a[1];
                   set_flag(self, g->started, false);
                   set_flag(self, g->running, false);
                   set_flag(self, g->finished, false);
                   // Named as the generator of the method `stream` is, for logs and debuggers.
                   self.attr("__name__") = "stream";
                   self.attr("__qualname__") = "StreamEventHandler.stream";
                   return nb::none();
               });
    cls.method({.name = "__repr__", .params = {arg("self")}, .returns = str_t}, [](Args &a) {
        nb::object qualname = a[0].attr("__qualname__");
        return steal(PyUnicode_FromFormat("<async_generator object %S at %p>", qualname.ptr(), a[0].ptr()));
    });
    cls.method({.name = "__aiter__", .params = {arg("self")}}, [](Args &a) { return nb::borrow(a[0]); });
    cls.async_method({.name = "__anext__", .doc = "Returns the next event text.", .params = {arg("self")},
                      .returns = str_t},
                     captures(g), [](Args a, const GlobalsRef & g) { return stream_step(g, nb::borrow(a[0]), nb::none(), "anext"); });
    cls.async_method({.name = "asend", .doc = "Returns the next event text; the value sent in is not used.",
                      .params = {arg("self"), arg("value").ann(any)}, .returns = str_t},
                     // The interpreter's asend shares anext's awaitable, and so its "already running" text.
                     captures(g), [](Args a, const GlobalsRef &g) {
                         return stream_step(g, nb::borrow(a[0]), nb::borrow(a[1]), "anext");
                     });
    cls.async_method({.name = "athrow",
                      .doc = "Raises the exception in the generator, which ends it.",
                      .params = {arg("self"), arg("typ"), arg("val") = nb::none(), arg("tb") = nb::none()},
                      .returns = str_t},
                     captures(g), [](Args a, const GlobalsRef & g) {
                         // At the call, as the interpreter warns, not when the result is awaited.
                         if (a.given(2) || a.given(3))
                             warn(PyExc_DeprecationWarning, "the (type, exc, tb) signature of athrow() is "
                                                            "deprecated, use the single-arg signature instead.");
                         return stream_throw(g, std::move(a));
                     });
    cls.async_method({.name = "aclose", .doc = "Ends the generator.", .params = {arg("self")}, .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return stream_close(g, std::move(a)); });
    nb::object running = function({.name = "ag_running", .params = {arg("self")}},
                                  captures(g), [](Args &a, const GlobalsRef & g) { return nb::object(a[0].attr(g->running)); });
    cls.attr("ag_running", type_object(&PyProperty_Type)(running));
    nb::object stream_class = cls.build();
    import_from("collections.abc", "AsyncGenerator").attr("register")(stream_class);
    return stream_class;
}

// ---- StreamEventHandler ----

const char *const stream_event_handler_doc =
    "Event handler that turns events into a stream of JSON texts that another coroutine drains.\n"
    "\n"
    "Attributes:\n"
    "    name (str): The name of the handler. Defaults to the class name.\n"
    "    queue (asyncio.Queue): The unbounded queue of event texts and end marks.\n"
    "    stream_delay (float): Seconds that emit waits after queueing each text.";

/// Queues the event's text at once where the queue has room; otherwise returns the awaitable of
/// `queue.put(text)`, which waits for room.
nb::object queue_text(const Globals &g, nb::handle self, nb::handle event) {
    nb::object text = event.attr(g.model_dump_json)();
    nb::object queue = self.attr(g.queue);
    if (is_plain_queue(g, queue)) {
        try {
            queue.attr(g.put_nowait)(text);
            return nb::object();
        } catch (nb::python_error &e) {
            // A bounded queue that is full: wait for room, as put does.
            if (!e.matches(g[g.asyncio].attr(g.queue_full))) throw;
        }
    }
    return queue.attr(g.put)(text);
}

/// `asyncio.sleep(self.stream_delay)`, made here so the awaiter alone holds it.
nb::object start_delay(const Globals &g, nb::handle self) {
    return g[g.asyncio].attr(g.sleep)(self.attr(g.stream_delay));
}

Task emit(GlobalsRef g, Args a) {
    nb::handle self = a[0];
    nb::object pending = queue_text(*g, self, a[1]);
    if (pending.is_valid()) co_await std::move(pending);
    co_await start_delay(*g, self);
    co_return nb::none();
}

Task close(GlobalsRef g, Args a) {
    a[0].attr(g->queue).attr(g->put_nowait)(nb::handle(end_mark()));
    co_return nb::none();
}

nb::object make_stream_event_handler(const nb::module_ &m, const GlobalsRef &g) {
    ClassBuilder cls("StreamEventHandler", nb::make_tuple(m.attr("BaseEventHandler")), stream_event_handler_doc);
    nb::object cell = cls.class_cell();
    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object float_t = type_object(&PyFloat_Type);

    cls.method({.name = "__init__",
                .doc = "Creates the handler and its queue.\n\n"
                       "Args:\n"
                       "    name (str | None, optional): The handler's name. Defaults to None (the class name).\n"
                       "    stream_delay (float, optional): Seconds to wait after each queued text. Defaults to\n"
                       "        0.0, which only yields to the event loop.\n\n"
                       "Raises:\n"
                       "    ValueError: If stream_delay is negative or not a number.",
                .params = {arg("self"), arg("name").ann(str_t | nb::none()) = nb::none(),
                           arg("stream_delay").ann(float_t) = nb::float_(0.0)},
                .returns = nb::none()},
               captures(g, cell), [](Args &a, const GlobalsRef & g, nb::handle cell) -> nb::object {
                   nb::handle self = a[0], delay = a[2];
                   // `not delay >= 0.0` rather than `delay < 0.0`: NaN, which compares false both ways,
                   // would otherwise reach asyncio.sleep.
                   nb::object zero = nb::float_(0.0);
                   if (!check(PyObject_RichCompareBool(delay.ptr(), zero.ptr(), Py_GE)))
                       raise(PyExc_ValueError, "The stream delay must be a non-negative number.");
                   self.attr(g->queue) = (*g)[g->asyncio].attr(g->queue_class)();
                   self.attr(g->stream_delay) = delay;
                   call_super(cell, self, interned("__init__"), {a[1]});
                   return nb::none();
               });

    cls.async_method({.name = "emit",
                      .doc = "Queues the event's JSON text, then waits stream_delay seconds.",
                      .params = {arg("self"), arg("event").ann(m.attr("Event"))},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return emit(g, std::move(a)); });

    cls.method({.name = "stream",
                .doc = "Returns an asynchronous generator of the queued event texts, which ends at the end mark\n"
                       "that close() queues.",
                .params = {arg("self")},
                .returns = m.attr("AsyncGenerator")},
               captures(g), [](Args &a, const GlobalsRef & g) { return (*g)[g->stream_class](a[0]); });

    cls.async_method({.name = "close",
                      .doc = "Queues the end mark, which ends one stream.",
                      .params = {arg("self")},
                      .returns = nb::none()},
                     captures(g), [](Args a, const GlobalsRef & g) { return close(g, std::move(a)); });
    return cls.build();
}

}  // namespace

void exec_event_handler_stream_event_handler(nb::module_ &m) {
    m.doc() = "Defines the event handler that streams event texts to a consumer.";
    m.attr("asyncio") = import("asyncio");
    m.attr("AsyncGenerator") = import_from("typing", "AsyncGenerator");
    from_import(m, "vexa_core.event.handler.event_handler", {"BaseEventHandler"});
    from_import(m, "vexa_core.schema", {"Event"});
    auto g = make_state<Globals>(m);
    m.attr("_EventTextStream") = make_event_text_stream(m, g);
    m.attr("StreamEventHandler") = make_stream_event_handler(m, g);
}
