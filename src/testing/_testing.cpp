// vexa_core._testing: probes of the runtime layer, compiled only for the test suite
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// Awaits `awaitable` and records the outcome in `log`, so tests can see that C++ cleanup ran.
Task await_logged(Args a) {
    nb::handle awaitable = a[0], log = a[1];  // kept by the frame's arguments
    // The destructor runs when the coroutine frame ends, whichever way it ends. On a normal finish
    // "cleanup" follows the ("result", value) entry; on a raised exception it is the only entry.
    struct Cleanup {
        nb::handle log;
        ~Cleanup() { log.attr("append")("cleanup"); }
    } cleanup{log};
    // An exception from the awaited object leaves this statement at once, so no "result" entry is
    // appended.
    nb::object result = co_await awaitable;
    log.attr("append")(nb::make_tuple("result", result));
    co_return result;
}

// The arguments are awaited one after another, not concurrently: await_all(a, b) returns [await a,
// await b]. `results` lives across every await, so it is a Local that the coroutine object visits.
Task await_all(Args a) {
    Local<nb::list> results;
    for (nb::handle item : a.var()) results.append(co_await item);
    co_return results;
}

// The by-value parameter makes the child frame own the awaitable. `v` is assigned only after the
// await, so a plain local serves.
Task nested_inner(nb::object awaitable) {
    nb::object v = co_await awaitable;
    co_return nb::make_tuple("inner", v);
}

Task nested_outer(Args a) {
    // nb::borrow turns the borrowed argument into the owned reference the child's parameter needs.
    // A value x comes back as ("outer", ("inner", x)).
    nb::object first = co_await nested_inner(nb::borrow(a[0]));
    co_return nb::make_tuple("outer", first);
}

Task catch_and_await(Args a) {
    // An exception caught in C++, then an await outside the handler, then the exception re-raised.
    Local<nb::object> caught;
    // C++ forbids co_await inside a catch handler. The exception is therefore stored in a Local
    // and the second await happens after the handler has ended.
    try {
        co_await a[0];
    } catch (nb::python_error &e) {
        caught = nb::borrow(exception_object(e));
    }
    // When a[0] succeeds, `caught` stays empty, a[1] is never awaited, and the result is None.
    if (caught.is_valid()) {
        co_await a[1];
        // This is reached only if a[1] completed. An exception from a[1] propagates instead, and
        // the stored one is then dropped.
        reraise(caught);
    }
    co_return nb::none();
}

/// Keeps `held` as a parameter of its frame while it awaits `awaitable`, and a local across the await.
Task hold_across_await(nb::object held, nb::object awaitable, nb::object log) {
    // The list keeps `held` alive across the await in a place the collector can see, and it is the
    // coroutine's result: [held].
    Local<nb::list> kept;
    kept.append(held);
    struct Cleanup {
        nb::object log;
        ~Cleanup() { log.attr("append")("cleanup"); }
    } cleanup{log};
    // The awaited value is discarded.
    co_await awaitable;
    co_return kept;
}

/// A Task whose child keeps `held` as its parameter while the child awaits.
Task hold_in_child(nb::object held, nb::object awaitable) {
    // A fresh list is passed as the child's log, so the child's "cleanup" entry lands where no
    // test reads it.
    nb::object r = co_await hold_across_await(held, awaitable, nb::list());
    co_return r;
}

/// State shared by the functions of one probe.
struct Shared {
    // The only field that holds a Python object. visit() lists it, so traverse and clear reach it,
    // and make_state's static_assert requires the visit() below.
    nb::object held;
    template <class V>
    void visit(V &&v) {
        v(held);
    }
};

/// Throws the C++ exception named `kind`, for the conversion at the boundary.
[[noreturn]] void throw_cpp(const std::string &kind) {
    // Each matched kind throws, so later tests never run. Casting a str to int fails in nanobind,
    // reserve beyond max_size throws std::length_error, and at(3) on an empty vector throws
    // std::out_of_range. Any other kind throws the plain int 42, which is no std::exception.
    if (kind == "cast") nb::cast<int>(nb::str("25"));
    if (kind == "bad_cast") throw std::bad_cast();
    if (kind == "length") std::vector<int>().reserve(std::vector<int>().max_size() + 1);
    if (kind == "out_of_range") (void) std::vector<int>().at(3);
    if (kind == "invalid_argument") throw std::invalid_argument("bad argument");
    if (kind == "overflow") throw std::overflow_error("too big");
    if (kind == "system") throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open");
    if (kind == "runtime") throw std::runtime_error("C++ failure");
    throw 42;
}

/// Logs through the runtime's helper from a named function, so a test knows the record's funcName.
nb::object log_probe(Args &a) {
    // The level is cast to int before the call; the logger, message and exc_info pass through as
    // given.
    log(a[0], nb::cast<int>(a[1]), a[2], a[3]);
    return nb::none();
}

}  // namespace

void exec__testing(nb::module_ &m) {
    m.doc() = "Runtime probes for the test suite.";

    def(m,
        {.name = "signature_probe",
         .doc = "Returns its bound arguments.",
         .params = {posonly("p"), arg("a").ann(nb::borrow((PyObject *) &PyLong_Type)), arg("b") = nb::int_(2),
                    varargs(), kwonly("c"), kwonly("d") = nb::none(), varkw()},
         .returns = nb::borrow((PyObject *) &PyTuple_Type)},
        [](Args &a) -> nb::object {
            // The slots follow the parameter order: p 0, a 1, b 2, the varargs 3, c 4, d 5, varkw
            // 6. So a[4] and a[5] are the keyword-only values, and the tuple ends with a.given(2)
            // for b's slot.
            return nb::make_tuple(a[0], a[1], a[2], a.var(), a[4], a[5], a.kw(), a.given(2));
        });

    def_async(m, {.name = "relay", .params = {arg("awaitable")}}, [](Args a) -> Task { co_return co_await a[0]; });
    def_async(m, {.name = "await_logged", .params = {arg("awaitable"), arg("log")}}, await_logged);
    def_async(m, {.name = "await_all", .params = {varargs("awaitables")}}, await_all);
    def_async(m, {.name = "nested", .params = {arg("awaitable")}}, nested_outer);
    def_async(m, {.name = "catch_and_await", .params = {arg("failing"), arg("then")}}, catch_and_await);
    def_async(m, {.name = "return_now", .params = {arg("value")}}, [](Args a) -> Task { co_return a[0]; });
    // The co_return is never reached, but it is what makes the lambda a coroutine body returning
    // Task.
    def_async(m, {.name = "raise_now", .params = {arg("exc")}}, [](Args a) -> Task {
        raise_object(a[0]);
        co_return nb::none();
    });

    def(m, {.name = "keep", .doc = "A function that keeps `value` in its captures and returns it.",
            .params = {arg("value")}},
        [](Args &a) -> nb::object {
            // Every call makes a new function object whose captures own `value`. nb::borrow is
            // needed because captures rejects a borrowed handle at compile time.
            return function({.name = "kept"}, captures(nb::borrow(a[0])),
                            [](Args &, const nb::object &value) -> nb::object { return value; });
        });
    def(m, {.name = "keep_in_state", .doc = "A function that keeps `value` in a shared State and returns it.",
            .params = {arg("value")}},
        [](Args &a) -> nb::object {
            // The State owns a Shared holding the value. The new function captures the State, and
            // each call reads the value back through it.
            State<Shared> shared = make_state<Shared>(Shared{nb::borrow(a[0])});
            return function({.name = "kept"}, captures(shared),
                            [](Args &, State<Shared> &s) -> nb::object { return s->held; });
        });
    // The lambda itself is not a coroutine. It returns the Task of hold_across_await, giving it
    // owned copies, since a Task's by-value parameters must own what they keep.
    def_async(m, {.name = "hold_across_await", .params = {arg("held"), arg("awaitable"), arg("log")}},
              [](Args a) { return hold_across_await(nb::borrow(a[0]), nb::borrow(a[1]), nb::borrow(a[2])); });
    def_async(m, {.name = "hold_in_child", .params = {arg("held"), arg("awaitable")}},
              [](Args a) { return hold_in_child(nb::borrow(a[0]), nb::borrow(a[1])); });
    def_async(m, {.name = "hold_async", .doc = "A coroutine function that keeps `value` and awaits its argument.",
                  .params = {arg("value")}},
              [](Args a) -> Task {
                  // An owned copy is taken so the inner coroutine function can keep it in its
                  // captures. Each call of that function awaits its own argument and then returns
                  // this value.
                  nb::object value = nb::borrow(a[0]);
                  co_return coroutine_function({.name = "kept", .params = {arg("awaitable")}}, captures(value),
                                               [](Args b, nb::object value) -> Task {
                                                   co_await b[0];
                                                   co_return value;
                                               });
              });

    def(m, {.name = "make_wrapper", .doc = "Returns a new function that returns its arguments."},
        [](Args &) -> nb::object {
            // The wrapper returns its extra positional arguments as a tuple and its keywords as a
            // dict.
            return function({.name = "wrapper", .params = {varargs(), varkw()}},
                            [](Args &a) -> nb::object { return nb::make_tuple(a.var(), a.kw()); });
        });
    def(m, {.name = "make_returning", .doc = "Returns a new function whose return annotation is `annotation`.",
            .params = {arg("annotation")}},
        [](Args &a) -> nb::object {
            // Any object, not only a type, becomes the new function's return annotation.
            return function({.name = "returning", .returns = nb::borrow(a[0])},
                            [](Args &) -> nb::object { return nb::none(); });
        });
    def(m, {.name = "log", .params = {arg("logger"), arg("level"), arg("message"), arg("exc_info") = nb::none()}},
        log_probe);
    def(m, {.name = "throw_cpp", .params = {arg("kind")}},
        [](Args &a) -> nb::object { throw_cpp(nb::cast<std::string>(a[0])); });
    // `three` and `strict` exist only for their signatures: the bodies ignore every argument and
    // return None.
    def(m, {.name = "three", .params = {arg("x"), arg("y"), arg("z")}}, [](Args &) -> nb::object { return nb::none(); });
    def(m, {.name = "strict", .params = {posonly("a"), posonly("b") = nb::none(), arg("c") = nb::none(), kwonly("d") = nb::none()}},
        [](Args &) -> nb::object { return nb::none(); });

    def(m, {.name = "sequence_item", .params = {arg("sequence"), arg("index")}}, [](Args &a) -> nb::object {
        // The index is converted from a Python int to Py_ssize_t before sequence_item is called.
        return sequence_item(a[0], nb::cast<Py_ssize_t>(a[1]));
    });
    def(m, {.name = "raise_from", .params = {arg("exc"), arg("cause")}}, [](Args &a) -> nb::object {
        // The cause is set directly on the exception, which is then raised. raise_from_handled
        // goes through the runtime's raise_from helper instead.
        set_cause(a[0], a[1]);
        raise_object(a[0]);
    });
    def(m, {.name = "raise_from_handled", .params = {arg("exc"), arg("cause")}}, [](Args &a) -> nb::object {
        raise_from(a[0], a[1]);
    });
    def(m, {.name = "raise_during", .params = {arg("exc"), arg("handled")}}, [](Args &a) -> nb::object {
        set_context(a[0], a[1]);
        raise_object(a[0]);
    });
    def(m, {.name = "format_handled", .params = {arg("exc")}}, [](Args &a) -> nb::object {
        HandledException scope(a[0]);
        // traceback.format_exc is called while `scope` is alive, so its output shows what
        // HandledException makes visible for a[0].
        return import_from("traceback", "format_exc")();
    });

    def(m, {.name = "run_with", .doc = "`with manager: return body()`.", .params = {arg("manager"), arg("body")}},
        [](Args &a) -> nb::object { return with_context(a[0], [&] { return a[1](); }); });
    def(m, {.name = "run_with_cpp_error", .doc = "`with manager:` around a body that throws a C++ error.",
            .params = {arg("manager")}},
        [](Args &a) -> nb::object {
            // The C++ exception is thrown inside the managed block, so the manager's exit runs
            // with it in flight.
            return with_context(a[0], []() -> nb::object { throw std::runtime_error("C++ failure"); });
        });
    def_async(m, {.name = "run_async_with", .doc = "`async with manager as value: return await body(value)`.",
                  .params = {arg("manager"), arg("body")}},
              [](Args a) -> Task {
                  // Capturing `a` by reference holds across the awaits: `a` is the Task's by-value
                  // parameter and lives in the coroutine frame until the Task ends.
                  co_return co_await async_with(nb::borrow(a[0]), [&](nb::handle value) { return a[1](value); });
              });

    def(m, {.name = "warn", .params = {arg("message"), arg("stacklevel") = nb::int_(1)}}, [](Args &a) -> nb::object {
        warn(PyExc_UserWarning, a[0], nb::cast<int>(a[1]));
        return nb::none();
    });

    // A pydantic record with a native validator, serializer and computed field.
    nb::module_ pydantic = import("pydantic");
    // A pydantic model whose fields are `name: str`, which is required, and `size: int`, which
    // defaults to 1.
    ClassBuilder record("Record", nb::make_tuple(pydantic.attr("BaseModel")), "A record for the tests.");
    record.annotate("name", nb::borrow((PyObject *) &PyUnicode_Type));
    record.annotate("size", nb::borrow((PyObject *) &PyLong_Type), nb::int_(1));
    record.method({.name = "_upper", .params = {arg("cls"), arg("value")}},
                  [](Args &a) -> nb::object { return a[1].attr("upper")(); });
    // The validator returns value.upper(), so the stored name is upper-cased: "ab" becomes "AB".
    record.decorate("_upper", pydantic.attr("field_validator")("name"));
    record.method({.name = "_ser_size", .params = {arg("self"), arg("value")}},
                  [](Args &a) -> nb::object { return nb::str("size={}").attr("format")(a[1]); });
    // In serialized output the size appears as text, for example 3 becomes "size=3".
    record.decorate("_ser_size", pydantic.attr("field_serializer")("size"));
    record.method({.name = "double", .params = {arg("self")}, .returns = nb::borrow((PyObject *) &PyLong_Type)},
                  [](Args &a) -> nb::object { return a[0].attr("size") * nb::int_(2); });
    // property is applied first and computed_field second, the order Python uses when
    // `@computed_field` is stacked over `@property`.
    record.decorate("double", import_from("builtins", "property"));
    // pydantic reads a computed field's type from `def` annotations only; native getters name it.
    record.decorate("double", pydantic.attr("computed_field")(nb::arg("return_type") = nb::borrow((PyObject *) &PyLong_Type)));
    record.method({.name = "_check", .params = {arg("self")}}, [](Args &a) -> nb::object {
        // Under pydantic, a ValueError raised in a validator reaches the caller as a
        // ValidationError. The after-validator returns the model itself.
        if (nb::cast<int>(a[0].attr("size")) < 0) raise(PyExc_ValueError, "size must not be negative");
        return nb::borrow(a[0]);
    });
    record.decorate("_check", pydantic.attr("model_validator")(nb::arg("mode") = "after"));
    record.method({.name = "describe", .params = {arg("self")}},
                  [](Args &a) -> nb::object { return nb::str("Record {}").attr("format")(a[0].attr("name")); });
    m.attr("Record") = record.build();

    def(m, {.name = "make_model", .doc = "A pydantic model with a native method and the given model_config.",
            .params = {arg("config")}},
        captures(pydantic), [](Args &a, nb::handle pydantic) -> nb::object {
            ClassBuilder cls("Configured", nb::make_tuple(pydantic.attr("BaseModel")));
            cls.attr("model_config", a[0]);
            cls.method({.name = "describe", .params = {arg("self")}}, [](Args &) -> nb::object { return nb::none(); });
            return cls.build();
        });

    ClassBuilder plain("PlainRecord", nb::make_tuple(pydantic.attr("BaseModel")), "A record without methods.");
    plain.annotate("value", nb::borrow((PyObject *) &PyLong_Type), nb::int_(0));
    m.attr("PlainRecord") = plain.build();

    m.attr("ProbeError") = exception_class("ProbeError", PyExc_ValueError, "An error for the tests.");

    // A class generic in T through its Generic[T] base. Its native __init__ stores `item` on the
    // instance.
    nb::object T = import_from("typing", "TypeVar")("T");
    ClassBuilder box("Box", nb::make_tuple(import_from("typing", "Generic")[T]), "A generic box.");
    box.method({.name = "__init__", .params = {arg("self"), arg("item")}}, [](Args &a) -> nb::object {
        a[0].attr("item") = a[1];
        return nb::none();
    });
    m.attr("Box") = box.build();

    def(m, {.name = "make_super_probe", .doc = "A subclass of `base` whose methods call super().target.",
            .params = {arg("base")}},
        [](Args &a) -> nb::object {
            ClassBuilder cls("SuperProbe", nb::make_tuple(a[0]));
            // Both methods capture the same class cell, through which call_super resolves super()
            // for the built class.
            nb::object cell = cls.class_cell();
            cls.method({.name = "nine", .params = {arg("self")}}, captures(cell), [](Args &b, nb::handle cell) -> nb::object {
                nb::object v[9];
                for (int i = 0; i < 9; ++i) v[i] = nb::int_(i);
                // `nine` calls super().target with the nine ints 0 to 8 and `one` calls it with a
                // single 0, so tests can compare a long argument list with a short one.
                return call_super(cell, b[0], nb::str("target"), {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
            });
            cls.method({.name = "one", .params = {arg("self")}}, captures(cell), [](Args &b, nb::handle cell) -> nb::object {
                return call_super(cell, b[0], nb::str("target"), {nb::int_(0)});
            });
            return cls.build();
        });

    ClassBuilder base("AbstractProbe", nb::make_tuple(import_from("abc", "ABC")), "An abstract base.");
    base.method({.name = "run", .params = {arg("self")}}, [](Args &) -> nb::object { return nb::none(); });
    // `run` is abstract, so with ABC as the base, AbstractProbe itself cannot be instantiated.
    base.decorate("run", import_from("abc", "abstractmethod"));
    m.attr("AbstractProbe") = base.build();
}
