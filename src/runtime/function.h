// runtime/function.h: the native function type, which looks to Python code like a `def` function
#pragma once
#include <functional>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "runtime/coro.h"
#include "runtime/globals.h"

namespace vx {

enum class ParamKind : uint8_t { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

/// One parameter of a native function's declaration; also the source of its inspect.Signature.
struct Param {
    std::string name;
    ParamKind kind = ParamKind::positional_or_keyword;
    nb::object default_value;  // null: required
    nb::object annotation;     // null: none

    Param &operator=(nb::handle value) {
        default_value = nb::borrow(value);
        return *this;
    }
    Param &&ann(nb::handle a) && {
        annotation = nb::borrow(a);
        return std::move(*this);
    }
    Param &&def(nb::handle d) && {
        default_value = nb::borrow(d);
        return std::move(*this);
    }
};

inline Param arg(std::string name) { return {std::move(name), ParamKind::positional_or_keyword, {}, {}}; }
inline Param posonly(std::string name) { return {std::move(name), ParamKind::positional_only, {}, {}}; }
inline Param kwonly(std::string name) { return {std::move(name), ParamKind::keyword_only, {}, {}}; }
inline Param varargs(std::string name = "args") { return {std::move(name), ParamKind::var_positional, {}, {}}; }
inline Param varkw(std::string name = "kwargs") { return {std::move(name), ParamKind::var_keyword, {}, {}}; }

/// The arguments of one call, bound to the declaration: one owned value per named parameter (defaults
/// applied), plus the extra positional tuple and keyword dict when declared.
class Args {
public:
    Args() = default;
    Args(Args &&other) noexcept { *this = std::move(other); }
    Args &operator=(Args &&other) noexcept {
        if (this != &other) {
            release();
            size_ = std::exchange(other.size_, 0);
            given_ = other.given_;
            values_ = other.values_ == other.inline_ ? inline_ : std::exchange(other.values_, other.inline_);
            if (values_ == inline_)
                for (size_t i = 0; i < size_; ++i) inline_[i] = other.inline_[i];
            var_ = std::move(other.var_);
            kw_ = std::move(other.kw_);
        }
        return *this;
    }
    Args(const Args &) = delete;
    ~Args() { release(); }

    nb::handle operator[](size_t i) const { return values_[i]; }
    /// Whether the caller passed parameter i (rather than its default).
    bool given(size_t i) const { return (given_ >> i) & 1; }
    size_t size() const { return size_; }
    /// The extra positional arguments (a tuple) when the declaration has *args.
    nb::tuple var() const { return nb::borrow<nb::tuple>(var_); }
    /// The extra keyword arguments (a dict) when the declaration has **kwargs.
    nb::dict kw() const { return nb::borrow<nb::dict>(kw_); }

    /// The Python objects the arguments own, for the collector (see runtime/state.h).
    template <class V>
    void visit(V &&v) {
        for (size_t i = 0; i < size_; ++i) v(values_[i]);
        v(var_);
        v(kw_);
    }

private:
    friend struct FunctionParser;
    static constexpr size_t inline_capacity = 8;

    void reset(size_t n) {
        release();
        size_ = n;
        values_ = n <= inline_capacity ? inline_ : new PyObject *[n];
        for (size_t i = 0; i < n; ++i) values_[i] = nullptr;
    }
    void release() noexcept {
        for (size_t i = 0; i < size_; ++i) Py_XDECREF(values_[i]);
        if (values_ != inline_) delete[] values_;
        values_ = inline_;
        size_ = 0;
    }

    // Owned references, one per declared parameter; inline for the usual short declarations.
    PyObject *inline_[inline_capacity];
    PyObject **values_ = inline_;
    size_t size_ = 0;
    uint64_t given_ = 0;  // bit i: parameter i was passed by the caller
    nb::object var_;
    nb::object kw_;
};

// A body never hides Python objects in its lambda's capture list: see runtime/state.h for where a native
// function and a native coroutine keep them so the cycle collector sees them.
using Impl = std::function<nb::object(Args &)>;
using CoroImpl = std::function<Task(Args)>;

/// Everything Python sees of a function besides its behaviour.
struct FunctionSpec {
    std::string name;
    std::string qualname;      // empty: the name
    nb::object module;         // str, or null for the module being executed
    const char *doc = nullptr;
    std::vector<Param> params;
    nb::object returns;        // return annotation, null: none
    nb::object globals;        // __globals__, null: the namespace of the module whose code makes it
};

namespace detail {

/// The values of one function's captures, owned by the function object, which visits and clears them.
struct KeptState {
    virtual ~KeptState() = default;
    virtual int traverse(visitproc visit, void *arg) = 0;
    virtual void clear() = 0;
};

template <class... T>
struct KeptValues final : KeptState {
    explicit KeptValues(std::tuple<T...> &&v) : values(std::move(v)) {}
    std::tuple<T...> values;
    int traverse(visitproc visit, void *arg) override {
        int rc = 0;
        std::apply([&](T &...v) { ((rc = rc ? rc : traverse_kept(v, visit, arg)), ...); }, values);
        return rc;
    }
    void clear() override {
        std::apply([](T &...v) { (clear_kept(v), ...); }, values);
    }
};

template <class F>
constexpr bool stateless_body = std::is_empty_v<F> || std::is_function_v<std::remove_pointer_t<F>>;

template <class V>
nb::object namespace_of(const V &) {
    return {};
}
template <class G>
    requires std::is_base_of_v<ModuleGlobals, std::remove_const_t<G>>
nb::object namespace_of(const State<G> &g) {
    return g.is_valid() ? g->dict : nb::object();
}

/// The namespace of the first module among a function's captures (its ModuleGlobals), or null. A module's
/// code that makes a function at call time passes its globals in the captures: the function then shares
/// that module's namespace, as a nested `def` shares its module's, even for a second copy of the module.
template <class... T>
nb::object captured_namespace(const std::tuple<T...> &values) {
    nb::object found;
    std::apply([&](const T &...v) { ((found = found.is_valid() ? found : namespace_of(v)), ...); }, values);
    return found;
}

nb::object make_function(FunctionSpec &&spec, Impl &&impl, CoroImpl &&coro_impl, std::unique_ptr<KeptState> kept);
void bind_in_scope(nb::handle scope, nb::handle f);

}  // namespace detail

/// A native function object. `module` defaults to the dotted name of the module whose body is running.
/// `impl` keeps no Python object of its own: what it needs beyond its arguments goes in the captures
/// overload below.
nb::object function(FunctionSpec spec, Impl impl);
/// A native coroutine function: calls return native coroutine objects; inspect.iscoroutinefunction is true.
nb::object coroutine_function(FunctionSpec spec, CoroImpl impl);

/// A native function that keeps `kept` (see runtime/state.h): `body(args, kept...)` runs each call, with
/// the kept values as lvalues. `body` is a lambda without captures (or a function).
template <class... T, class F>
nb::object function(FunctionSpec spec, Captures<T...> kept, F body) {
    static_assert(detail::stateless_body<F>, "a native function's body keeps its state in captures(...), not in "
                                             "its lambda's capture list, where the collector cannot see it");
    auto state = std::make_unique<detail::KeptValues<T...>>(std::move(kept.values));
    std::tuple<T...> *values = &state->values;
    if (!spec.globals.is_valid()) spec.globals = detail::captured_namespace(*values);
    Impl impl = [values, body](Args &a) -> nb::object {  // lint-ignore: points into the function's captures
        return std::apply([&](T &...v) -> nb::object { return body(a, v...); }, *values);
    };
    return detail::make_function(std::move(spec), std::move(impl), {}, std::move(state));
}

/// A native coroutine function that keeps `kept`: `body(std::move(args), kept...)` returns the Task of
/// each call. A Task that needs a kept value beyond its start takes it by value, as a parameter.
template <class... T, class F>
nb::object coroutine_function(FunctionSpec spec, Captures<T...> kept, F body) {
    static_assert(detail::stateless_body<F>, "a native function's body keeps its state in captures(...), not in "
                                             "its lambda's capture list, where the collector cannot see it");
    auto state = std::make_unique<detail::KeptValues<T...>>(std::move(kept.values));
    std::tuple<T...> *values = &state->values;
    if (!spec.globals.is_valid()) spec.globals = detail::captured_namespace(*values);
    CoroImpl impl = [values, body](Args a) -> Task {  // lint-ignore: points into the function's captures
        return std::apply([&](T &...v) -> Task { return body(std::move(a), v...); }, *values);
    };
    return detail::make_function(std::move(spec), {}, std::move(impl), std::move(state));
}

/// Defines a function as an attribute of `scope` (module or class namespace dict/object), with
/// __module__ and __qualname__ derived from it.
nb::object def(nb::handle scope, FunctionSpec spec, Impl impl);
nb::object def_async(nb::handle scope, FunctionSpec spec, CoroImpl impl);

template <class... T, class F>
nb::object def(nb::handle scope, FunctionSpec spec, Captures<T...> kept, F body) {
    nb::object f = function(std::move(spec), std::move(kept), std::move(body));
    detail::bind_in_scope(scope, f);
    return f;
}

template <class... T, class F>
nb::object def_async(nb::handle scope, FunctionSpec spec, Captures<T...> kept, F body) {
    nb::object f = coroutine_function(std::move(spec), std::move(kept), std::move(body));
    detail::bind_in_scope(scope, f);
    return f;
}

/// Records `forms` (native functions standing for `@typing.overload` stubs, in declaration order) as
/// the overloads of the function `module`.`qualname`, so typing.get_overloads lists them. The decorator
/// files a stub under its source line, which a native function lacks, so the forms go into typing's
/// registry directly; where a Python version keeps no such registry, nothing is recorded.
void record_overloads(nb::handle module, const char *qualname, std::initializer_list<nb::handle> forms);

bool is_native_function(nb::handle o) noexcept;

/// `obj.<name>` as Python code reads it when a subclass, the class or the instance replaced the method
/// `own`; null while it is still `own` bound to `obj`, so that the caller may run `own`'s C++ body
/// directly instead of calling the bound method (and, for a coroutine function, awaiting a new coroutine).
nb::object replaced_method(nb::handle obj, nb::handle name, nb::handle own);
PyTypeObject *native_function_type() noexcept;

void init_functions(nb::module_ &root);

}  // namespace vx
