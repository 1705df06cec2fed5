// runtime/coro.h: C++20 coroutines that Python awaits and that await Python awaitables
#pragma once
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include "runtime/state.h"

namespace vx {

struct NativeCoroutineObject;

/// Allocation of C++ coroutine frames: recycled per size class, as the interpreter recycles its own
/// frames, because one is made for every call of a coroutine function. Called with the GIL held.
void *allocate_frame(size_t size);
void release_frame(void *frame, size_t size) noexcept;

/// A place in a C++ coroutine frame that owns Python references (the frame's parameters, a Local),
/// linked into the list of the native coroutine object that drives the frame, whose tp_traverse
/// visits every place in its list. Linking never allocates; a place unlinks itself when it dies.
struct FrameRoot {
    FrameRoot *prev = nullptr;
    FrameRoot *next = nullptr;
    void *target = nullptr;
    int (*traverse)(void *target, visitproc visit, void *arg) = nullptr;

    FrameRoot() = default;
    FrameRoot(const FrameRoot &) = delete;
    FrameRoot &operator=(const FrameRoot &) = delete;
    ~FrameRoot() { unlink(); }

    void unlink() noexcept {
        if (!prev) return;
        prev->next = next;
        next->prev = prev;
        prev = next = nullptr;
    }
    /// Moves this place into the list headed by `head`.
    void link_to(FrameRoot &head) noexcept {
        unlink();
        next = head.next;
        prev = &head;
        head.next->prev = this;
        head.next = this;
    }
};

/// The list head of the native coroutine whose frames run on this thread, or null outside one.
FrameRoot *current_frame_roots() noexcept;

namespace detail {

/// The frame that Task's operator new made last on this thread: a parameter of the coroutine being
/// created lies inside it when it was passed by value, outside when it is a reference.
inline thread_local char *new_frame_begin = nullptr;
inline thread_local size_t new_frame_size = 0;

/// Library types that own values (a shared_ptr to module globals, a vector of objects): as a Task
/// parameter they hide whatever Python objects they own. A lambda passed to a Task holds references into
/// its caller's frame, which keeps what they refer to.
template <class T>
constexpr bool owns_values = false;
template <class T>
constexpr bool owns_values<std::shared_ptr<T>> = true;
template <class T>
constexpr bool owns_values<std::unique_ptr<T>> = true;
template <class T>
constexpr bool owns_values<std::vector<T>> = true;
template <class T>
constexpr bool owns_values<std::optional<T>> = true;
template <class R, class... A>
constexpr bool owns_values<std::function<R(A...)>> = true;

template <class T>
[[deprecated("this Task parameter hides Python objects from the collector: take an owned object, Args or "
             "State<T> by value instead")]]
constexpr void hidden_from_collector() {}

/// The parameters of one Task frame that own Python objects, for the driving coroutine's traverse.
struct FrameParams {
    static constexpr int capacity = 8;
    struct Slot {
        void *param;
        int (*traverse)(void *param, visitproc visit, void *arg);
    };
    FrameRoot root;
    Slot slots[capacity];
    int count = 0;

    template <class P>
    static constexpr bool owns_python = PythonObject<std::remove_cv_t<P>> || Visitable<std::remove_cv_t<P>>;

    template <class... P>
    void record(P &...params) {
        static_assert(((owns_python<P> ? 1 : 0) + ... + 0) <= capacity,
                      "a Task takes at most 8 parameters that own Python objects; group them in Args or a State");
        (record_one(params), ...);
        if (count) {
            root.target = this;
            root.traverse = [](void *target, visitproc visit, void *arg) {
                auto *self = static_cast<FrameParams *>(target);
                for (int i = 0; i < self->count; ++i)
                    if (int rc = self->slots[i].traverse(self->slots[i].param, visit, arg)) return rc;
                return 0;
            };
        }
    }

    template <class P>
    void record_one(P &param) {
        using T = std::remove_cv_t<P>;
        if constexpr (owns_python<P>) {
            char *at = (char *) &param;
            // A reference parameter is kept by its owner, not by this frame.
            if (at < new_frame_begin || at >= new_frame_begin + new_frame_size) return;
            slots[count++] = {(void *) &param, [](void *p, visitproc visit, void *arg) {
                                  return traverse_kept(*static_cast<T *>(p), visit, arg);
                              }};
        } else if constexpr (owns_values<T>) {
            hidden_from_collector<T>();
        }
    }

    /// Lists the parameters with the coroutine that drives the frame from now on.
    void attach(FrameRoot &head) noexcept {
        if (count) root.link_to(head);
    }
};

}  // namespace detail

/// A local of a Task body that owns Python objects across a `co_await`, registered with the driving
/// coroutine object so the collector sees it (a plain nb::object local there is hidden from it).
/// Behaves as the T it wraps: `Local<nb::list> tasks; tasks.append(t);`.
template <class T>
class Local : public T {
public:
    template <class... A>
        requires(sizeof...(A) != 1 || (!std::is_same_v<std::decay_t<A>, Local> && ...))
    Local(A &&...args) : T(std::forward<A>(args)...) {
        enroll();
    }
    Local(const Local &other) : T(other) { enroll(); }
    Local &operator=(const Local &other) {
        T::operator=(other);
        return *this;
    }
    template <class A>
        requires(!std::is_same_v<std::decay_t<A>, Local>)
    Local &operator=(A &&value) {
        T::operator=(std::forward<A>(value));
        return *this;
    }

private:
    void enroll() {
        root_.target = static_cast<T *>(this);
        root_.traverse = [](void *target, visitproc visit, void *arg) {
            return traverse_kept(*static_cast<T *>(target), visit, arg);
        };
        if (FrameRoot *head = current_frame_roots()) root_.link_to(*head);
    }
    FrameRoot root_;
};

/// `co_await obj` on a Python awaitable inside a Task: `yield from obj.__await__()` semantics.
/// Whatever the inner iterator yields goes to the event loop unchanged; its return value comes back here,
/// its exception is thrown here as nb::python_error carrying the same exception object.
class PyAwaiter {
public:
    explicit PyAwaiter(nb::handle awaitable);
    PyAwaiter(PyAwaiter &&other) noexcept
        : iterator_(std::move(other.iterator_)), value_(std::move(other.value_)), error_(std::exchange(other.error_, nullptr)) {}
    PyAwaiter(const PyAwaiter &) = delete;
    ~PyAwaiter() { Py_XDECREF(error_); }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> leaf);
    nb::object await_resume();

    // Called by the driving coroutine object when the inner iterator finishes.
    void deliver_value(PyObject *value) noexcept { value_ = nb::steal(value); }
    void deliver_error(PyObject *exc) noexcept { error_ = exc; }

private:
    nb::object iterator_;  // owned until handed to the driver
    nb::object value_;
    PyObject *error_ = nullptr;  // owned: exception raised by the inner iterator
};

/// Lazily started C++ coroutine producing a Python object. Awaitable from another Task (symmetric
/// transfer) and wrapped for Python by make_coroutine().
class [[nodiscard]] Task {
public:
    struct promise_type {
        nb::object value;
        std::exception_ptr error;
        std::coroutine_handle<> continuation;  // the awaiting Task's frame, or null for the top frame
        detail::FrameParams params;

        promise_type() = default;
        // Called with the frame's copies of the parameters: those that own Python objects are listed.
        template <class... P>
        explicit promise_type(P &...p) {
            params.record(p...);
        }

        static void *operator new(size_t size) {
            void *frame = allocate_frame(size);
            detail::new_frame_begin = (char *) frame;
            detail::new_frame_size = size;
            return frame;
        }
        static void operator delete(void *frame, size_t size) noexcept { release_frame(frame, size); }

        Task get_return_object() noexcept { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                auto next = h.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void return_value(nb::handle v) { value = nb::borrow(v); }
        void unhandled_exception() noexcept { error = std::current_exception(); }

        PyAwaiter await_transform(nb::handle awaitable) { return PyAwaiter(awaitable); }
        // A temporary awaitable is taken over: the temporary itself lives in the frame until the
        // await ends, where its reference would be hidden from the collector.
        PyAwaiter await_transform(nb::object &&awaitable) {
            nb::object owned = std::move(awaitable);
            return PyAwaiter(owned);
        }
        Task &&await_transform(Task &&task) noexcept { return std::move(task); }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(handle_type h) noexcept : handle_(h) {}
    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Awaiting a Task from another Task runs it with symmetric transfer.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        if (FrameRoot *head = current_frame_roots()) handle_.promise().params.attach(*head);
        return handle_;
    }
    nb::object await_resume() {
        auto &p = handle_.promise();
        if (p.error) std::rethrow_exception(p.error);
        return std::move(p.value);
    }

    handle_type release() noexcept { return std::exchange(handle_, {}); }

private:
    handle_type handle_;
};

/// Wraps a Task into the Python coroutine object. `owner` (may be null) is kept alive as long as the
/// coroutine: the callable whose state the C++ frame may reference.
nb::object make_coroutine(Task &&task, nb::handle name, nb::handle qualname, nb::handle owner = nb::handle());

/// True for the native coroutine type.
bool is_native_coroutine(nb::handle o) noexcept;

void init_coroutines(nb::module_ &root);
/// Registers the type with collections.abc and the interpreter's exit. Runs Python code, so the
/// extension's init calls it only once its modules can be imported.
void register_coroutine_type();

}  // namespace vx
