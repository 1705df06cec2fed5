// vexa_core.adapters.mcp.mcp_server_adapter: an MCP server that re-exposes the tools of an upstream MCP server
#include <climits>
#include <cstring>
#include <utility>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched module attribute is seen, and the interned
/// names the functions look up in it.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object asyncio = interned("asyncio"), signal = interned("signal"), anyio = interned("anyio");
    nb::object httpx = interned("httpx");
    nb::object Parameter = interned("Parameter"), Signature = interned("Signature");
    nb::object ClientSession = interned("ClientSession"), streamable_http_client = interned("streamable_http_client");
    nb::object FastMCP = interned("FastMCP"), TextContent = interned("TextContent");
    nb::object LoggerManager = interned("LoggerManager"), AppStatus = interned("AppStatus");
    nb::object network_errors = interned("_UPSTREAM_NETWORK_ERRORS");
    nb::object transport_errors = interned("_UPSTREAM_TRANSPORT_ERRORS");
    nb::object status_errors = interned("_UPSTREAM_STATUS_ERRORS");
    nb::object startup_delay = interned("_SERVER_STARTUP_DELAY_SEC");
    nb::object uvicorn = interned("uvicorn"), shutdown_timeout = interned("_SERVER_SHUTDOWN_TIMEOUT_SEC");
    nb::object closed_errors = interned("_UPSTREAM_CLOSED_ERRORS");
    nb::object McpError = interned("McpError");
    nb::object ssl_context = interned("_UPSTREAM_SSL_CONTEXT");
    nb::object default_timeout = interned("MCP_DEFAULT_TIMEOUT");
    nb::object default_read_timeout = interned("MCP_DEFAULT_SSE_READ_TIMEOUT");
    nb::object call_timeout = interned("_UPSTREAM_CALL_TIMEOUT_SEC");
    nb::object enter_upstream_call = interned("enter_upstream_call"), leave_upstream_call = interned("leave_upstream_call");
    nb::object redact_url = interned("redact_url"), redact_upstream_text = interned("redact_upstream_text");
    nb::object redact_upstream_exception = interned("redact_upstream_exception");
    nb::object RawArgument = interned("_RawArgument");
    nb::object UpstreamToolError = interned("UpstreamToolError");
    nb::object MCPToolAdapterConfig = interned("MCPToolAdapterConfig");
    nb::object running_serves = interned("_running_serves"), before_serving = interned("_before_serving");
    nb::object on_shutdown_signal = interned("_on_shutdown_signal"), nullcontext = interned("nullcontext");
};
using GlobalsRef = State<const Globals>;

// ---- the tool handler ----

/// `opened` (in the frame of the tool handler, which awaits the whole call) is set once the session is
/// open: the upstream answered the opening request.
Task call_in_session(nb::object session, nb::object upstream_tool, nb::object upstream_args, bool *opened) {
    co_await call_method(session, "initialize");
    *opened = true;
    nb::object result = co_await call_method(session, "call_tool", upstream_tool, upstream_args);
    co_return result;
}

/// `ClientSession(read_stream, write_stream)`, made here: the item look-ups of an awaited expression
/// would keep the streams in the frame, hidden from the collector, for as long as the session runs.
nb::object new_session(const Globals &g, nb::handle streams) { return g[g.ClientSession](streams[0], streams[1]); }

Task call_in_connection(GlobalsRef g, nb::object streams, nb::object upstream_tool, nb::object upstream_args,
                        bool *opened) {
    nb::object result = co_await async_with(new_session(*g, streams), [&](nb::handle entered) {
        return call_in_session(nb::borrow(entered), upstream_tool, upstream_args, opened);
    });
    co_return result;
}

/// `streamable_http_client(url, http_client=client)`, made here: the keyword argument of an awaited
/// expression would keep the client in the frame, hidden from the collector, for the whole call.
nb::object open_connection(const Globals &g, nb::handle url, nb::handle client) {
    return g[g.streamable_http_client](url, nb::arg("http_client") = client);
}

Task call_with_client(GlobalsRef g, nb::object client, nb::object url, nb::object upstream_tool,
                      nb::object upstream_args, bool *opened) {
    nb::object result = co_await async_with(open_connection(*g, url, client), [&](nb::handle streams) {
        return call_in_connection(g, nb::borrow(streams), upstream_tool, upstream_args, opened);
    });
    co_return result;
}

/// A new HTTP client for one upstream call, with the transport's usual timeouts. Its certificate
/// settings come from one SSL context shared by every call of the process: building a context loads
/// the CA bundle, which costs far more than the call itself, and the client builds one even for a
/// plain-HTTP URL. Two calls racing to make the first context only make one too many.
nb::object new_upstream_client(const Globals &g) {
    nb::object httpx = g[g.httpx];
    nb::object context = g[g.ssl_context];
    if (context.is_none()) {
        context = httpx.attr("create_ssl_context")();
        check(PyDict_SetItem(g.dict.ptr(), g.ssl_context.ptr(), context.ptr()));
    }
    nb::object timeout = httpx.attr("Timeout")(g[g.default_timeout], nb::arg("read") = g[g.default_read_timeout]);
    return httpx.attr("AsyncClient")(nb::arg("timeout") = timeout, nb::arg("verify") = context);
}

/// One upstream tool call on a client, connection and session of its own, closed before the result is
/// returned.
/// The records made while it runs are redacted (on `logger`, the adapter's, too): the mark that says
/// so is a context variable, inherited by the tasks that the client starts and seen by nothing else.
/// The whole call has a time limit of its own: the client's read timeout bounds each wait for bytes,
/// but once a response has arrived that the transport cannot take for an answer (a body that is not
/// JSON-RPC, a page of HTML), the session waits for an answer that never comes.
Task call_upstream(GlobalsRef g, nb::object url, nb::object logger, nb::object upstream_tool,
                   nb::object upstream_args, bool *opened) {
    Local<nb::object> token{(*g)[g->enter_upstream_call](url, logger)};
    Local<nb::object> limit{(*g)[g->call_timeout]};
    Local<EnteredContext> deadline{(*g)[g->anyio].attr("move_on_after")(limit)};
    Local<nb::object> result, error;
    std::exception_ptr failure;
    try {
        result = co_await async_with(new_upstream_client(*g), [&](nb::handle entered) {
            return call_with_client(g, nb::borrow(entered), url, upstream_tool, upstream_args, opened);
        });
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    bool timed_out = false;
    try {
        // The scope swallows the cancellation it made when the limit passed, and only that one.
        timed_out = deadline.leave(failure);
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    (*g)[g->leave_upstream_call](token);
    if (error.is_valid()) reraise(error);
    if (timed_out)
        raise_object(steal(PyObject_CallOneArg(
            PyExc_TimeoutError, steal(PyUnicode_FromFormat("no answer within %S s", limit.ptr())).ptr())));
    co_return result;
}

/// The failure of an upstream call that the adapter reports as its own, or null when it is none of the
/// adapter's: a network error, an HTTP error status or a JSON-RPC error of the upstream, or whatever the
/// client reports from its task groups as an exception group (an argument it cannot encode, a session
/// whose connection closed under it, the errors above). Of a group, the first error of the kinds named
/// counts, else its first error. A group that holds anything but exceptions (a cancellation, an
/// interrupt) passes, as does any other failure on its own.
/// A group's class may make `exceptions` anything, even a new group at each read: a group whose
/// `exceptions` is no tuple or list, is empty or starts with something other than an exception is the
/// failure itself, and so is the group reached after as many steps as a split can nest (the
/// interpreter's recursion limit), which ends a walk in circles.
nb::object upstream_failure(const Globals &g, nb::handle exc) {
    nb::object kinds = steal(PySequence_Concat(g[g.network_errors].ptr(), g[g.transport_errors].ptr()));
    kinds = steal(PySequence_Concat(kinds.ptr(), g[g.status_errors].ptr()));
    kinds = steal(PySequence_Concat(kinds.ptr(), nb::make_tuple(g[g.McpError]).ptr()));
    if (check(PyObject_IsInstance(exc.ptr(), kinds.ptr()))) return nb::borrow(exc);
    if (!exception_matches(exc, PyExc_BaseExceptionGroup)) return {};
    if (!exc.attr("split")(nb::handle(PyExc_Exception))[1].is_none()) return {};
    nb::object known = exc.attr("split")(kinds)[0];
    nb::object leaf = known.is_none() ? nb::borrow(exc) : known;
    for (int steps = Py_GetRecursionLimit(); steps > 0 && exception_matches(leaf, PyExc_BaseExceptionGroup); --steps) {
        nb::object members = leaf.attr("exceptions");
        if (!PyTuple_Check(members.ptr()) && !PyList_Check(members.ptr())) break;
        if (PySequence_Fast_GET_SIZE(members.ptr()) == 0) break;
        nb::object first = sequence_item(members, 0);
        if (!exception_matches(first, PyExc_BaseException)) break;
        leaf = first;
    }
    return leaf;
}

/// "HTTP" and the status `code` with its standard reason phrase, if it has one.
nb::object status_text(const Globals &g, nb::handle code) {
    nb::object phrase = g[g.httpx].attr("codes").attr("get_reason_phrase")(code);
    if (!is_true(phrase)) return steal(PyUnicode_FromFormat("HTTP %S", code.ptr()));
    return steal(PyUnicode_FromFormat("HTTP %S %S", code.ptr(), phrase.ptr()));
}

/// Whether `failure` is the error the MCP client makes of a 404 answer to a request: its text for a
/// session the server no longer knows.
bool is_not_found_answer(const Globals &g, nb::handle failure) {
    if (!check(PyObject_IsInstance(failure.ptr(), g[g.McpError].ptr()))) return false;
    nb::object error = failure.attr("error");
    return error.attr("code").equal(nb::int_(32600)) && error.attr("message").equal(nb::str("Session terminated"));
}

/// What the adapter says of an upstream failure. An HTTP error status is its code and the standard
/// reason phrase: the status error's own text holds the full URL, credentials included, and the
/// upstream's own phrase is whatever it chose to send. So is a 404 answer to the opening request
/// (`opened` false), which the MCP client reports as a terminated session though none was ever open:
/// the path is not the upstream's. A text the client cannot encode says which character it is (the
/// encoder's own text counts its place in the whole request); a session whose connection closed says
/// so (the stream's error has no text). Any other failure is its text with the URL's secrets and the
/// URLs in it redacted, or its type name when that text is empty (a timeout or a reset connection has
/// none).
nb::object failure_text(const Globals &g, nb::handle failure, nb::handle url, bool opened) {
    if (check(PyObject_IsInstance(failure.ptr(), g[g.status_errors].ptr())))
        return status_text(g, failure.attr("response").attr("status_code"));
    if (!opened && is_not_found_answer(g, failure)) return status_text(g, nb::int_(404));
    if (exception_matches(failure, PyExc_UnicodeEncodeError)) {
        nb::object character = failure.attr("object").attr("__getitem__")(
            steal(PySlice_New(failure.attr("start").ptr(), failure.attr("end").ptr(), nullptr)));
        return steal(PyUnicode_FromFormat("cannot send the arguments: %S (%R)", failure.attr("reason").ptr(),
                                          character.ptr()));
    }
    if (check(PyObject_IsInstance(failure.ptr(), g[g.closed_errors].ptr())))
        return nb::str("the connection to the upstream closed");
    nb::object text = g[g.redact_upstream_text](nb::str(failure), url);
    return is_true(text) ? text : type_name_of(failure);
}

/// Raises UpstreamToolError for a failure of the upstream call that the adapter reports, after one
/// warning line that shows the URL without its credentials; returns for any other failure.
void raise_for_upstream_failure(const Globals &g, nb::handle adapter, nb::handle config, nb::handle url,
                                nb::handle exc, nb::handle outer, bool opened) {
    nb::object failure = upstream_failure(g, exc);
    if (!failure.is_valid()) return;
    nb::object name = config.attr("name"), upstream_tool = config.attr("upstream_tool");
    nb::object message = failure_text(g, failure, url, opened);
    g[g.redact_upstream_exception](exc, url, outer);
    log_warning(adapter.attr("_logger"), LogMessage("Upstream tool call failed: tool=%s upstream=%s url=%s error=%s",
                                                    nb::make_tuple(name, upstream_tool, g[g.redact_url](url), message)));
    // The constructor's cause sets __cause__ and __suppress_context__, as `raise ... from failure` would.
    nb::object error = g[g.UpstreamToolError](name, upstream_tool, message, nb::arg("cause") = failure);
    HandledException handling(exc);
    raise_object(error);
}

Task run_tool_handler(GlobalsRef g, nb::object adapter, nb::object config, Args a) {
    Local<nb::object> upstream_args{config.attr("get_upstream_args")(a.kw())};
    Local<nb::object> transform{config.attr("transport_output_func")};
    Local<nb::object> url{adapter.attr("mcp_url")};
    // The exception the caller is handling, if any: the call's own failures chain to it.
    Local<nb::object> outer{nb::steal(PyErr_GetHandledException() ?: Py_NewRef(Py_None))};
    bool opened = false;  // the upstream answered the opening request
    nb::object result;
    try {
        result = co_await call_upstream(g, url, nb::object(adapter.attr("_logger")),
                                        nb::object(config.attr("upstream_tool")), upstream_args, &opened);
    } catch (nb::python_error &e) {
        raise_for_upstream_failure(*g, adapter, config, url, e.value(), outer, opened);
        throw;
    }
    if (is_true(result.attr("isError"))) {
        // The upstream's text goes to the adapter's clients: an upstream may repeat the query and the
        // credentials it was sent.
        nb::object message = (*g)[g->MCPToolAdapterConfig].attr("default_transform_output")(result);
        message = (*g)[g->redact_upstream_text](message, url);
        if (!is_true(message)) message = nb::str("Unknown error");
        raise_object((*g)[g->UpstreamToolError](config.attr("name"), config.attr("upstream_tool"), message));
    }
    co_return transform(result);
}

// ---- serve ----

/// `OSError(errno, text)` for an address `serve` cannot listen on, naming the address as the start line
/// does; `error` is what said so.
[[gnu::noinline]] nb::object listen_error(nb::handle host, nb::handle port, nb::handle error) {
    nb::object number = error.attr("errno");
    nb::object reason = error.attr("strerror");
    // The event loop's bind error repeats the address in its text; the C library's text says why alone.
    int overflow = 0;
    long code = PyLong_Check(number.ptr()) ? PyLong_AsLongAndOverflow(number.ptr(), &overflow) : 0;
    if (!overflow && code > 0 && code < INT_MAX)
        reason = nb::str(std::strerror(static_cast<int>(code)));
    else if (!is_true(reason))
        reason = nb::str(error);
    nb::object text = steal(PyUnicode_FromFormat("MCP adapter cannot listen at 'http://%S:%S/mcp': %S", host.ptr(),
                                                 port.ptr(), reason.ptr()));
    if (number.is_none()) return steal(PyObject_CallOneArg(PyExc_OSError, text.ptr()));
    return nb::handle(PyExc_OSError)(number, text);
}

/// `loop.create_server(asyncio.Protocol, host=host, port=port, start_serving=False)`: the sockets are
/// bound as the web server binds them, but do not listen, so that no client takes them for the server.
/// A port where another socket listens refuses the bind.
nb::object create_probe_server(const Globals &g, nb::handle host, nb::handle port) {
    nb::object asyncio = g[g.asyncio];
    return asyncio.attr("get_running_loop")().attr("create_server")(
        asyncio.attr("Protocol"), nb::arg("host") = host, nb::arg("port") = port, nb::arg("start_serving") = false);
}

/// Binds the address once, the way the web server will, and lets it go: a port that is taken or a
/// host that cannot be bound fails here, before any task starts or anything is logged. The web server
/// itself would log the failure among its start-up lines and exit the process.
Task check_listen_address(GlobalsRef g, nb::object host, nb::object port) {
    Local<nb::object> probe;
    try {
        probe = co_await create_probe_server(*g, host, port);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_from(listen_error(host, port, e.value()), e.value());
    }
    probe.attr("close")();
    co_await call_method(probe, "wait_closed");
    co_return nb::none();
}

/// The web server of `mcp`'s streamable-HTTP app, built as the SDK's own runner builds it, but with no
/// log configuration and no level of its own: its loggers ("uvicorn.error" for its life cycle,
/// "uvicorn.access" for each request) stay as the application left them, which by default is to
/// propagate to the root logger, so its records reach the handlers of the library's logging, in its
/// mode and at its level. The runner's configuration would install handlers of its own on them that
/// write plain text and set their level to INFO whatever the application's level.
/// Its graceful shutdown waits for the open connections at most `_SERVER_SHUTDOWN_TIMEOUT_SEC`: an
/// event stream, or a session that never closes its request, would otherwise hold the process for ever.
/// The web server captures no signal of its own: it would put its handler in place while it runs, and
/// when it stops put back the one it found and raise again the signals it caught. The event streams'
/// layer, which finds "the" server through the SIGTERM handler in place, would then end the streams of
/// every server of the process once that one stops, and a serve() begun after a signal was handled would
/// get that signal again from a server that stops later. The adapter's handler stands in for the web
/// servers of every serve() instead, and hands a signal to each of them.
nb::object make_web_server(const Globals &g, nb::handle mcp, nb::handle host, nb::handle port) {
    nb::object uvicorn = g[g.uvicorn];
    nb::object config = uvicorn.attr("Config")(mcp.attr("streamable_http_app")(), nb::arg("host") = host,
                                               nb::arg("port") = port, nb::arg("log_config") = nb::none(),
                                               nb::arg("timeout_graceful_shutdown") = g[g.shutdown_timeout]);
    nb::object web_server = uvicorn.attr("Server")(config);
    web_server.attr("capture_signals") = g[g.nullcontext];
    return web_server;
}

/// Puts `handler` in place for SIGTERM and SIGINT; returns the handlers it replaced.
std::pair<nb::object, nb::object> install_signal_handler(const Globals &g, nb::handle handler) {
    nb::object signal = g[g.signal];
    nb::object old_sigterm = signal.attr("signal")(signal.attr("SIGTERM"), handler);
    nb::object old_sigint = signal.attr("signal")(signal.attr("SIGINT"), handler);
    return {std::move(old_sigterm), std::move(old_sigint)};
}

/// The event streams of every server in the process end once the flag of their library is set, which
/// its hook in the web server's signal handling does, as does end_event_streams_when_all_stop, and
/// nothing else undoes. It is put back to what the first serve() found by a serve() that begins, whose
/// streams would otherwise end as they open, and by the last to end, so that a later server in the
/// process answers on its streams.
void restore_streams_flag(const Globals &g, nb::handle before) {
    if (!is_true(unpacked<3>(before)[2])) g[g.AppStatus].attr("should_exit") = nb::bool_(false);
}

/// Counts a serve() among the running ones (`serve`: its shutdown future and its web server), with the
/// handler of the signals in place. The first saves the handlers it replaces, and the flag of the
/// event streams, for the last to put back.
void enter_running_serves(const Globals &g, nb::handle serve) {
    nb::object running = g[g.running_serves];
    auto [old_sigterm, old_sigint] = install_signal_handler(g, g[g.on_shutdown_signal]);
    if (!is_true(running)) {
        nb::object streams_ending = nb::bool_(is_true(g[g.AppStatus].attr("should_exit")));
        check(PyDict_SetItem(g.dict.ptr(), g.before_serving.ptr(),
                             nb::make_tuple(old_sigterm, old_sigint, streams_ending).ptr()));
    } else if (nb::object before = g[g.before_serving]; !before.is_none()) {
        restore_streams_flag(g, before);
    }
    running.attr("append")(serve);
}

/// Ends what enter_running_serves began.
void leave_running_serves(const Globals &g, nb::handle serve) {
    nb::object running = g[g.running_serves];
    if (contains(running, serve)) running.attr("remove")(serve);
    nb::object before = g[g.before_serving];
    if (is_true(running) || before.is_none()) return;
    auto [old_sigterm, old_sigint, streams_ending] = unpacked<3>(before);
    check(PyDict_SetItem(g.dict.ptr(), g.before_serving.ptr(), Py_None));
    nb::object signal = g[g.signal];
    signal.attr("signal")(signal.attr("SIGTERM"), old_sigterm);
    signal.attr("signal")(signal.attr("SIGINT"), old_sigint);
    restore_streams_flag(g, before);
}

/// The serve() calls of the process that still run on a loop: a serve() whose loop was closed under it
/// never ran to its end to leave the list.
nb::list live_serves(const Globals &g) {
    nb::list live;
    for (nb::handle serve : nb::iter(nb::list(g[g.running_serves]))) {
        nb::object shutdown_future = sequence_item(serve, 0);
        if (!is_true(shutdown_future.attr("get_loop")().attr("is_closed")())) live.append(serve);
    }
    return live;
}

/// Ends the event streams of the process once every serve() in it is stopping. Their layer can end
/// only all the streams of the thread at once, as a signal does: a server that stops while others serve
/// on leaves theirs alone, and its own open streams end with its graceful shutdown, at its limit. An
/// application that turned the layer's automatic ending off ends them itself.
void end_event_streams_when_all_stop(const Globals &g) {
    nb::object status = g[g.AppStatus];
    if (!is_true(nb::getattr(status, "enable_automatic_graceful_drain", nb::bool_(true)))) return;
    for (nb::handle serve : nb::iter(live_serves(g)))
        if (!is_true(sequence_item(serve, 1).attr("should_exit"))) return;
    status.attr("should_exit") = nb::bool_(true);
}

/// The server task: serves until the web server is asked to exit, then sets `ended`. It serves inside
/// `scope`, a shielded cancel scope: a cancelled scope around `serve` would otherwise cancel the server
/// mid-run rather than let `serve` stop it, and only cancelling `scope` itself cuts the server short.
/// Should the address be taken between the check and the server's own bind, the web server exits the
/// process (SystemExit, raised while it handles the OSError), which would stop the event loop from
/// under every task: the exit becomes the listen error, noted in `listen_failures` for `serve` to
/// raise, and ends the group as any failure of the server does.
Task run_server(nb::object web_server, nb::object scope, nb::object ended, nb::object host, nb::object port,
                nb::list listen_failures) {
    Local<EnteredContext> shielded{scope};
    std::exception_ptr failure;
    try {
        co_await call_method(web_server, "serve");
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    ended.attr("set")();
    try {
        shielded.leave(failure);
    } catch (nb::python_error &e) {
        nb::object bind_error = steal(PyException_GetContext(e.value().ptr()) ?: Py_NewRef(Py_None));
        if (!e.matches(PyExc_SystemExit) || !exception_matches(bind_error, PyExc_OSError)) throw;
        nb::object listen_failure = listen_error(host, port, bind_error);
        listen_failures.append(listen_failure);
        raise_from(listen_failure, bind_error);
    }
    co_return nb::none();
}

/// Stops the web server as a signal stops it: it closes its sockets, lets the open requests finish
/// within its shutdown limit and shuts its application down (the session manager ends every session),
/// so a stop writes no error and leaves no task behind; cancelling the server task instead would leave
/// its application's life-cycle task to fail with the loop. The wait is shielded from a cancelled
/// scope around `serve` (which keeps cancelling at every await, and asks for this very stop) and
/// bounded: twice the server's limit, past which the caller cancels the server task. A further
/// cancellation of the task itself ends the wait at once, and the server task with it.
Task stop_web_server(GlobalsRef g, nb::object web_server, nb::object ended) {
    web_server.attr("should_exit") = nb::bool_(true);
    end_event_streams_when_all_stop(*g);
    nb::object limit = (*g)[g->shutdown_timeout] * nb::int_(2);
    Local<EnteredContext> deadline{
        (*g)[g->anyio].attr("move_on_after")(limit, nb::arg("shield") = nb::bool_(true))};
    std::exception_ptr failure;
    try {
        co_await call_method(ended, "wait");
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    deadline.leave(failure);
    co_return nb::none();
}

/// Serves until the shutdown future is cancelled: by the signal handler, or with the task when the
/// task itself is cancelled (also by the group, when the server task fails), during the start-up
/// pause too. However the wait ends, the web server stops as on a signal, and is cut short (its scope
/// cancelled) only when it has not stopped in time.
Task serve_in_group(GlobalsRef g, nb::object server, nb::object web_server, nb::object server_scope,
                    nb::object ended, nb::object task_group, nb::object shutdown_future) {
    task_group.attr("start_soon")(server);
    Local<nb::object> asyncio{(*g)[g->asyncio]};
    std::exception_ptr failure, stop_failure;
    bool cancelled = false;
    try {
        co_await call_method(asyncio, "sleep", (*g)[g->startup_delay]);
        co_await shutdown_future;
    } catch (nb::python_error &e) {
        cancelled = e.matches(asyncio.attr("CancelledError").ptr());
        failure = std::current_exception();
    }
    try {
        co_await stop_web_server(g, web_server, ended);
    } catch (nb::python_error &) {
        stop_failure = std::current_exception();
    }
    server_scope.attr("cancel")();
    task_group.attr("cancel_scope").attr("cancel")();
    if (stop_failure) std::rethrow_exception(stop_failure);
    // The task counts the cancellations requested of it: none means that only the future was cancelled,
    // by the signal handler, and serving ends as asked, without an error.
    if (cancelled && !is_true(asyncio.attr("current_task")().attr("cancelling")())) co_return nb::none();
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

/// The signals' handler goes in before the server task starts, and the previous handlers come back once
/// the last serve() of the process has ended. A signal reaches every web server running then, which
/// shuts down gracefully as on a signal of its own, and ends the wait of every serve() running then.
Task serve_body(GlobalsRef g, Args a) {
    nb::handle self = a[0], host = a[1], port = a[2];
    Local<nb::object> mcp{(*g)[g->FastMCP](self.attr("server_name"), nb::arg("host") = host, nb::arg("port") = port)};
    self.attr("_register_tools")(mcp);
    co_await check_listen_address(g, nb::borrow(host), nb::borrow(port));
    log_info(self.attr("_logger"), steal(PyUnicode_FromFormat("MCP adapter at 'http://%S:%S/mcp'", host.ptr(), port.ptr())));
    Local<nb::object> web_server{make_web_server(*g, mcp, host, port)};
    Local<nb::object> ended{(*g)[g->asyncio].attr("Event")()};
    Local<nb::object> server_scope{(*g)[g->anyio].attr("CancelScope")(nb::arg("shield") = nb::bool_(true))};
    Local<nb::list> listen_failures{nb::list()};
    Local<nb::object> server = coroutine_function(
        {.name = "run_server", .qualname = "MCPServerAdapter.serve.<locals>.run_server", .module = g->module_name},
        captures(nb::object(web_server), nb::object(server_scope), nb::object(ended), nb::borrow(host),
                 nb::borrow(port), nb::list(listen_failures)),
        [](Args, const nb::object &web_server, const nb::object &scope, const nb::object &ended,
           const nb::object &host, const nb::object &port, const nb::list &failures) {
            return run_server(web_server, scope, ended, host, port, failures);
        });
    Local<nb::object> shutdown_future{(*g)[g->asyncio].attr("Future")()};
    Local<nb::object> running{nb::make_tuple(shutdown_future, web_server)};
    enter_running_serves(*g, running);
    Local<nb::object> error;
    try {
        co_await async_with((*g)[g->anyio].attr("create_task_group")(), [&](nb::handle group) {
            return serve_in_group(g, server, web_server, server_scope, ended, nb::borrow(group), shutdown_future);
        });
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    leave_running_serves(*g, running);
    // The server that could not listen ended the group: its error is the one to report, not the group.
    if (error.is_valid() && is_true(listen_failures)) reraise(nb::object(listen_failures[0]));
    if (error.is_valid()) reraise(error);
    co_return nb::none();
}

// ---- UpstreamToolError ----

nb::object make_upstream_tool_error() {
    ClassBuilder cls("UpstreamToolError", nb::make_tuple(type_object((PyTypeObject *) PyExc_Exception)),
                     "Raised when a tool call to the upstream MCP server fails.\n"
                     "\n"
                     "Attributes:\n"
                     "    tool_name: The name of the tool as the adapter exposes it.\n"
                     "    upstream_tool: The name of the tool on the upstream server.\n"
                     "    message: The description of the failure.");
    nb::object cell = cls.class_cell();
    nb::str str_ann("str");
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("tool_name").ann(str_ann), arg("upstream_tool").ann(str_ann),
                           arg("message").ann(str_ann),
                           kwonly("cause").ann(nb::str("BaseException | None")) = nb::none()},
                .returns = nb::str("None")},
               captures(cell), [](Args &a, nb::handle cell) -> nb::object {
                   nb::handle self = a[0], upstream_tool = a[2], message = a[3], cause = a[4];
                   self.attr("tool_name") = a[1];
                   self.attr("upstream_tool") = upstream_tool;
                   self.attr("message") = message;
                   nb::object text =
                       steal(PyUnicode_FromFormat("Upstream tool %R failed: %S", upstream_tool.ptr(), message.ptr()));
                   super_of(cell, self).attr("__init__")(text);
                   if (!cause.is_none()) self.attr("__cause__") = cause;
                   return nb::none();
               });
    return cls.build();
}

// ---- MCPToolAdapterConfig ----

nb::object make_tool_adapter_config(const GlobalsRef &g, nb::handle field) {
    ClassBuilder cls("MCPToolAdapterConfig", nb::make_tuple((*g)[nb::str("BaseModel")]),
                     "Routes one tool exposed by the adapter to one tool of the upstream MCP server.\n"
                     "\n"
                     "Attributes:\n"
                     "    name: The tool name exposed by the adapter.\n"
                     "    upstream_tool: The tool name on the upstream MCP server.\n"
                     "    description: The description of the exposed tool.\n"
                     "    input_mapping: Exposed parameter name to upstream parameter name; its keys are the\n"
                     "        exposed tool's parameters.\n"
                     "    transport_output_func: Turns a successful upstream result into the tool's result.");
    nb::object default_transform_output = cls.method(
        {.name = "default_transform_output",
         .doc = "Returns the texts of the result's text items joined by newlines; other items are skipped.",
         .params = {arg("result").ann(nb::str("CallToolResult"))},
         .returns = nb::str("str")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::handle result = a[0];
            if (!is_true(result.attr("content"))) return nb::str("");
            nb::object text_content = (*g)[g->TextContent];
            nb::list texts;
            for (nb::handle item : result.attr("content"))
                if (check(PyObject_IsInstance(item.ptr(), text_content.ptr()))) texts.append(item.attr("text"));
            return nb::str("\n").attr("join")(texts);
        });
    cls.decorate("default_transform_output", type_object(&PyStaticMethod_Type));

    nb::str str_ann("str");
    cls.annotate("name", str_ann);
    cls.annotate("upstream_tool", str_ann);
    cls.annotate("description", str_ann);
    cls.annotate("input_mapping", nb::str("dict[str, Any]"),
                 field(nb::arg("default_factory") = type_object(&PyDict_Type)));
    cls.annotate("transport_output_func", nb::str("Callable[[CallToolResult], Any]"),
                 field(nb::arg("default") = default_transform_output));

    cls.method({.name = "get_upstream_args",
                .doc = "Maps the keyword arguments of one call of the exposed tool to the upstream tool's "
                       "arguments.\n\nRaises KeyError when a mapped parameter is missing.",
                .params = {arg("self"), arg("exposed_args").ann(nb::str("dict[str, Any]"))},
                .returns = nb::str("dict[str, Any]")},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], exposed_args = a[1];
                   nb::object mapping = self.attr("input_mapping");
                   nb::dict upstream_args;
                   if (!is_true(mapping)) return upstream_args;
                   for (nb::handle key : mapping) {
                       if (contains(exposed_args, key)) continue;
                       nb::object text = steal(PyUnicode_FromFormat("Missing required parameter %R", key.ptr()));
                       raise_object(steal(PyObject_CallOneArg(PyExc_KeyError, text.ptr())));
                   }
                   // The call's argument order, not the mapping's: a later name wins a shared upstream name.
                   for (nb::handle entry : exposed_args.attr("items")()) {
                       // `for key, value in exposed_args.items()`
                       auto [key, value] = unpack_two(entry);
                       if (contains(mapping, key)) upstream_args[mapping[key]] = value;
                   }
                   return upstream_args;
               });
    return cls.build();
}

// ---- MCPServerAdapter ----

nb::object make_server_adapter(const GlobalsRef &g) {
    ClassBuilder cls("MCPServerAdapter", nb::make_tuple(),
                     "An MCP server in front of one upstream MCP server that routes and transforms its tools.\n"
                     "\n"
                     "Each route becomes a tool of the adapter's own server, with its own name, description and\n"
                     "parameter names; a call opens a new connection and session to the upstream server, calls\n"
                     "the routed tool with the arguments under their upstream names and returns the upstream\n"
                     "result passed through the route's output function. `serve` runs the server over the\n"
                     "streamable-HTTP transport until SIGTERM or SIGINT arrives or its task is cancelled.");
    nb::str str_ann("str");
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("mcp_url").ann(str_ann),
                           arg("tool_configs").ann(nb::str("list[MCPToolAdapterConfig]")),
                           kwonly("server_name").ann(str_ann) = nb::str("mcp-adapter")},
                .returns = nb::str("None")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::handle self = a[0];
                   self.attr("mcp_url") = a[1];
                   self.attr("tool_configs") = a[2];
                   self.attr("server_name") = a[3];
                   nb::object name = type_of(self).attr("__name__");
                   self.attr("_logger") = (*g)[g->LoggerManager]().attr("get_logger")(name);
                   return nb::none();
               });

    cls.method({.name = "_build_tool_handler",
                .doc = "Builds the server-side handler of one route, with one parameter per mapped name.",
                .params = {arg("self"), arg("config").ann(nb::str("MCPToolAdapterConfig"))},
                .returns = nb::str("Callable[..., Awaitable[Any]]")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::object adapter = nb::borrow(a[0]), config = nb::borrow(a[1]);
                   nb::object handler = coroutine_function(
                       {.name = "tool_handler",
                        .qualname = "MCPServerAdapter._build_tool_handler.<locals>.tool_handler",
                        .module = g->module_name,
                        .params = {varkw().ann(nb::str("Any"))},
                        .returns = nb::str("Any")},
                       captures(g, adapter, config),
                       [](Args call, const GlobalsRef &g, const nb::object &adapter, const nb::object &config) {
                           return run_tool_handler(g, adapter, config, std::move(call));
                       });
                   nb::object raw = (*g)[g->RawArgument], parameter = (*g)[g->Parameter];
                   nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
                   nb::list parameters;
                   nb::dict annotations;
                   for (nb::handle key : nb::iter(nb::list(config.attr("input_mapping").attr("keys")()))) {
                       nb::object p = parameter(key, kind, nb::arg("annotation") = raw);
                       parameters.append(p);
                       annotations[p.attr("name")] = raw;
                   }
                   handler.attr("__signature__") = (*g)[g->Signature](parameters);
                   handler.attr("__annotations__") = annotations;
                   handler.attr("__name__") = config.attr("name");
                   return handler;
               });

    cls.method({.name = "_register_tools",
                .doc = "Registers one tool per route on the server, in the order of the routes.",
                .params = {arg("self"), arg("mcp").ann(nb::str("FastMCP"))},
                .returns = nb::str("None")},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], mcp = a[1];
                   for (nb::handle config : self.attr("tool_configs")) {
                       nb::object handler = self.attr("_build_tool_handler")(config);
                       mcp.attr("tool")(nb::arg("name") = config.attr("name"),
                                        nb::arg("description") = config.attr("description"))(handler);
                   }
                   return nb::none();
               });

    cls.async_method(
        {.name = "serve",
         .doc = "Serves the routes over streamable HTTP at http://<host>:<port>/mcp until SIGTERM or SIGINT.\n\n"
                "A signal ends serving normally, for every serve() running in the process when it arrives; a "
                "cancellation of the awaiting task stops that serve() alone, the others' calls and event streams "
                "going on, and propagates once its server has stopped. Either way the server stops gracefully, "
                "waiting at most _SERVER_SHUTDOWN_TIMEOUT_SEC seconds for the requests still open (its event "
                "streams end at once when no other serve() serves on), and once no other serve() runs the "
                "previous signal handlers are restored. The web "
                "server logs on the standard loggers 'uvicorn.error' and 'uvicorn.access' without a configuration "
                "of its own, so its records go to the application's handlers, at its level. An address it cannot "
                "listen on (a port that is taken, a host that cannot be bound) raises OSError. Must run on the main "
                "thread's event loop.",
         .params = {arg("self"), kwonly("host").ann(str_ann) = nb::str("127.0.0.1"),
                    kwonly("port").ann(nb::str("int")) = nb::int_(7777)},
         .returns = nb::str("None")},
        captures(g), [](Args a, const GlobalsRef & g) { return serve_body(g, std::move(a)); });
    return cls.build();
}

}  // namespace

void exec_adapters_mcp_mcp_server_adapter(nb::module_ &m) {
    m.doc() = "MCP server adapter: re-exposes tools of an upstream MCP server under new names and parameters.";
    // Annotations stay text, resolved by whoever introspects them.
    m.attr("annotations") = import_from("__future__", "annotations");
    m.attr("asyncio") = import("asyncio");
    m.attr("signal") = import("signal");
    from_import(m, "contextlib", {"nullcontext"});
    from_import(m, "collections.abc", {"Awaitable", "Callable"});
    from_import(m, "inspect", {"Parameter", "Signature"});
    from_import(m, "typing", {"Annotated", "Any"});
    m.attr("anyio") = import("anyio");
    from_import(m, "mcp", {"ClientSession"});
    from_import(m, "mcp.client.streamable_http", {"streamable_http_client"});
    from_import(m, "mcp.server.fastmcp", {"FastMCP"});
    from_import(m, "mcp.shared._httpx_utils", {"MCP_DEFAULT_SSE_READ_TIMEOUT", "MCP_DEFAULT_TIMEOUT"});
    from_import(m, "mcp.types", {"CallToolResult", "TextContent"});
    from_import(m, "pydantic", {"BaseModel", "Field", "PlainValidator"});
    from_import(m, "vexa_core.logging", {"LoggerManager"});
    from_import(m, "sse_starlette.sse", {"AppStatus"});
    m.attr("uvicorn") = import("uvicorn");
    m.attr("httpx") = import("httpx");
    from_import(m, "mcp.shared.exceptions", {"McpError"});
    from_import(m, "vexa_core.adapters.mcp._redaction",
                {"enter_upstream_call", "leave_upstream_call", "redact_upstream_exception", "redact_upstream_text",
                 "redact_url"});

    m.attr("_UPSTREAM_NETWORK_ERRORS") =
        nb::make_tuple(nb::handle(PyExc_ConnectionError), nb::handle(PyExc_TimeoutError), nb::handle(PyExc_OSError));
    // What the HTTP client raises for a refused, reset or timed-out connection, in classes of its own.
    m.attr("_UPSTREAM_TRANSPORT_ERRORS") = nb::make_tuple(m.attr("httpx").attr("TransportError"));
    // What the HTTP client raises for an error status of the upstream.
    m.attr("_UPSTREAM_STATUS_ERRORS") = nb::make_tuple(m.attr("httpx").attr("HTTPStatusError"));
    m.attr("_SERVER_STARTUP_DELAY_SEC") = nb::float_(0.5);
    // How long a stopping web server waits for its open requests before it cancels them.
    m.attr("_SERVER_SHUTDOWN_TIMEOUT_SEC") = nb::float_(2.0);
    // The limit of one whole upstream call: the client's read timeout, which one slow answer may take
    // in full, and its timeout for everything else, which connecting and the handshake may take.
    m.attr("_UPSTREAM_CALL_TIMEOUT_SEC") = m.attr("MCP_DEFAULT_SSE_READ_TIMEOUT") + m.attr("MCP_DEFAULT_TIMEOUT");
    // Made on the first upstream call, then shared by the clients of every later one.
    m.attr("_UPSTREAM_SSL_CONTEXT") = nb::none();
    // What the session raises when the connection under it has closed (the client logs why).
    m.attr("_UPSTREAM_CLOSED_ERRORS") =
        nb::make_tuple(m.attr("anyio").attr("ClosedResourceError"), m.attr("anyio").attr("BrokenResourceError"));
    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    nb::object keep_argument =
        def(m,
            {.name = "_keep_argument",
             .doc = "Returns the argument as the client sent it.",
             .params = {arg("value").ann(nb::str("Any"))},
             .returns = nb::str("Any")},
            [](Args &a) -> nb::object { return nb::borrow(a[0]); });
    // The annotation of the exposed tools' parameters: any value, passed on as the client sent it, and
    // advertised as any value. The server parses a text argument that reads as JSON (the text "null",
    // "[1, 2]") into what it denotes before validating it, for every parameter but one declared `str`:
    // declared `str`, and validated by a function that keeps it, the argument reaches the upstream as
    // the same text the client sent, and any other value as it was sent.
    m.attr("_RawArgument") = m.attr("Annotated")[nb::make_tuple(
        type_object(&PyUnicode_Type),
        m.attr("PlainValidator")(keep_argument, nb::arg("json_schema_input_type") = m.attr("Any")))];

    // The serve() calls running in the process, in the order they began: each as its shutdown future,
    // whose cancellation stops it, and its web server; and the handlers of SIGTERM and SIGINT and the
    // event streams' flag that the first found, for the last to put back (None while none runs).
    m.attr("_running_serves") = nb::list();
    m.attr("_before_serving") = nb::none();
    def(m,
        {.name = "_on_shutdown_signal",
         .doc = "Signal handler of SIGTERM and SIGINT while serve() calls run: stops every one of them.",
         .params = {arg("signum").ann(nb::str("int")), arg("frame").ann(nb::str("Any"))},
         .returns = nb::str("None")},
        captures(g), [](Args &a, const GlobalsRef &g) -> nb::object {
            // A handler runs between any two steps of the main thread, the loop's own code included, and
            // the loop may be asleep in its selector: it is woken and cancels the future itself. Each web
            // server takes the signal as its own (a second SIGINT makes a stopping one cut its requests
            // short). A serve() begun after this one ran is not stopped by it. An error raised here would
            // surface at whatever step the main thread was taking.
            for (nb::handle serve : nb::iter(live_serves(*g))) {
                nb::object shutdown_future = sequence_item(serve, 0);
                sequence_item(serve, 1).attr("handle_exit")(a[0], a[1]);
                if (is_true(shutdown_future.attr("done")())) continue;
                shutdown_future.attr("get_loop")().attr("call_soon_threadsafe")(shutdown_future.attr("cancel"));
            }
            return nb::none();
        });

    m.attr("UpstreamToolError") = make_upstream_tool_error();
    m.attr("MCPToolAdapterConfig") = make_tool_adapter_config(g, m.attr("Field"));
    m.attr("MCPServerAdapter") = make_server_adapter(g);
}
