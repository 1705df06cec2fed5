// runtime/coro.h: C++20 coroutines that Python awaits and that await Python awaitables
#pragma once
#include <coroutine>
#include <exception>
#include <utility>

#include "runtime/errors.h"

namespace vx {

struct NativeCoroutineObject;

/// Allocation of C++ coroutine frames: recycled per size class, as the interpreter recycles its own
/// frames, because one is made for every call of a coroutine function. Called with the GIL held.
void *allocate_frame(size_t size);
void release_frame(void *frame, size_t size) noexcept;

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

        static void *operator new(size_t size) { return allocate_frame(size); }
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
