// vexa_core.observability.tracing: the library's one OpenTelemetry tracer and the span attribute keys
#include "runtime/globals.h"
#include "runtime/locks.h"
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace and the names get_tracer reads in it.
struct Names {
    nb::object globals, tracer = interned("_tracer"), lock = interned("_tracer_lock"), version = interned("version"),
                        not_found = interned("PackageNotFoundError"), trace = interned("trace");
    template <class V>
    void visit(V &&v) {
        v(globals);
    }
};

}  // namespace

void exec_observability_tracing(nb::module_ &m) {
    m.doc() =
        "OpenTelemetry tracing helpers for VEXA Core.\n"
        "\n"
        "Reference:\n"
        "    https://opentelemetry.io/docs/concepts/signals/traces/\n";
    nb::module_ threading = import("threading");
    nb::module_ trace = import("opentelemetry.trace");
    m.attr("threading") = threading;
    from_import(m, "importlib.metadata", {"PackageNotFoundError", "version"});
    m.attr("trace") = trace;

    nb::dict annotations;
    // The annotation object is `trace.Tracer | None`, built with the `|` operator the same way a
    // source annotation would evaluate it.
    annotations["_tracer"] = steal(PyNumber_Or(trace.attr("Tracer").ptr(), Py_None));
    m.attr("__annotations__") = annotations;
    // None means not created yet; resetting `_tracer` to None makes the next get_tracer build a
    // new tracer.
    m.attr("_tracer") = nb::none();
    m.attr("_tracer_lock") = threading.attr("Lock")();

    // ---- SpanAttribute ----
    ClassBuilder span_attribute("SpanAttribute", nb::make_tuple(), "Span attributes for VEXA Core component instrumentation.");
    span_attribute.attr("COMPONENT_NAME", nb::str("vexa.component.name"))
        .attr("COMPONENT_INPUT", nb::str("vexa.component.input"))
        .attr("COMPONENT_OUTPUT", nb::str("vexa.component.output"))
        .attr("ERROR_TYPE", nb::str("error.type"));
    m.attr("SpanAttribute") = span_attribute.build();

    // Everything is read from the module when called: tests reset `_tracer` and patch the collaborators.
    Names n{m.attr("__dict__")};
    def(m,
        {.name = "get_tracer",
         .doc = "Return the VEXA Core tracer, creating it on first use.\n"
                "\n"
                "The tracer comes from the global tracer provider, with the instrumentation\n"
                "scope \"vexa-core\" and the installed package version (\"0.0.0\" without\n"
                "distribution metadata). Creation is thread-safe and happens once.\n"
                "\n"
                "Returns:\n"
                "    trace.Tracer: The shared tracer.\n",
         .returns = trace.attr("Tracer")},
        captures(n), [](Args &, const Names & n) -> nb::object {
            // Fast path without the lock: once `_tracer` holds anything other than None, that
            // object is returned as it is, so after the first creation callers never contend for
            // the lock.
            nb::object tracer = module_global(n.globals, n.tracer);
            if (!tracer.is_none()) return tracer;
            // The lock is looked up in the module on each slow-path call and stays held until the
            // function returns, including the early return below and any exception.
            HeldLock held(module_global(n.globals, n.lock));
            // Another thread may have created it while this one waited.
            tracer = module_global(n.globals, n.tracer);
            if (!tracer.is_none()) return tracer;
            nb::object version;
            try {
                // The version of the installed "vexa-core" distribution is looked up through the
                // module's `version`; only PackageNotFoundError is turned into "0.0.0", and any
                // other error propagates with the lock released.
                version = module_global(n.globals, n.version)("vexa-core");
            } catch (nb::python_error &e) {
                if (!e.matches(module_global(n.globals, n.not_found))) throw;
                version = nb::str("0.0.0");
            }
            tracer = module_global(n.globals, n.trace).attr("get_tracer")("vexa-core", version);
            // The tracer is written straight into the module dict while the lock is still held, so
            // later calls take the fast path and at most one tracer is created per reset of
            // `_tracer`.
            check(PyDict_SetItem(n.globals.ptr(), n.tracer.ptr(), tracer.ptr()));
            return tracer;
        });
}
