#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

// The coroutine type of the station's sequences. A task starts when it is awaited (or started by its
// owner) and hands its result to the coroutine that awaits it. Destroying a task destroys its coroutine
// frame wherever it is suspended, and with it every task the frame awaits: that is how a stop ends every
// pending wait of a run at once, and why nothing of a stopped step runs afterwards.
template <typename T>
class step_task;

namespace step_task_detail {

struct final_awaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
        auto& promise = done.promise();
        if (promise.continuation) {
            return promise.continuation;
        }
        if (promise.on_done) {
            // A started root task: its owner hears of the end and may destroy it from there.
            promise.on_done(promise.on_done_context);
        }
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct promise_base {
    std::coroutine_handle<> continuation;
    void (*on_done)(void*) = nullptr;
    void* on_done_context = nullptr;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    final_awaiter final_suspend() const noexcept { return {}; }
    // The station builds without exceptions: one escaping a step is a fault of the program.
    void unhandled_exception() const noexcept { std::terminate(); }
};

}  // namespace step_task_detail

template <typename T>
class [[nodiscard]] step_task {
public:
    struct promise_type : step_task_detail::promise_base {
        std::optional<T> value;
        step_task get_return_object() {
            return step_task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <typename U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
    };

    step_task() = default;
    step_task(step_task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    step_task& operator=(step_task&& other) noexcept {
        if (this != &other) {
            reset();
            handle = std::exchange(other.handle, {});
        }
        return *this;
    }
    step_task(const step_task&) = delete;
    step_task& operator=(const step_task&) = delete;
    ~step_task() { reset(); }

    bool valid() const { return bool(handle); }
    bool done() const { return handle && handle.done(); }
    void reset() {
        if (handle) {
            std::exchange(handle, {}).destroy();
        }
    }

    // Runs a root task up to its first wait; `done(context)` is called once it has finished.
    void start(void (*done)(void*), void* context) {
        handle.promise().on_done = done;
        handle.promise().on_done_context = context;
        handle.resume();
    }
    // The result of a finished task.
    T& result() { return *handle.promise().value; }

    auto operator co_await() noexcept {
        struct awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() const noexcept { return !h || h.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiting) noexcept {
                h.promise().continuation = waiting;
                return h;
            }
            T await_resume() { return std::move(*h.promise().value); }
        };
        return awaiter{handle};
    }

private:
    explicit step_task(std::coroutine_handle<promise_type> h) : handle(h) {}
    std::coroutine_handle<promise_type> handle;
};

template <>
class [[nodiscard]] step_task<void> {
public:
    struct promise_type : step_task_detail::promise_base {
        step_task get_return_object() {
            return step_task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_void() const noexcept {}
    };

    step_task() = default;
    step_task(step_task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    step_task& operator=(step_task&& other) noexcept {
        if (this != &other) {
            reset();
            handle = std::exchange(other.handle, {});
        }
        return *this;
    }
    step_task(const step_task&) = delete;
    step_task& operator=(const step_task&) = delete;
    ~step_task() { reset(); }

    bool valid() const { return bool(handle); }
    bool done() const { return handle && handle.done(); }
    void reset() {
        if (handle) {
            std::exchange(handle, {}).destroy();
        }
    }
    void start(void (*done)(void*), void* context) {
        handle.promise().on_done = done;
        handle.promise().on_done_context = context;
        handle.resume();
    }

    auto operator co_await() noexcept {
        struct awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() const noexcept { return !h || h.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiting) noexcept {
                h.promise().continuation = waiting;
                return h;
            }
            void await_resume() const noexcept {}
        };
        return awaiter{handle};
    }

private:
    explicit step_task(std::coroutine_handle<promise_type> h) : handle(h) {}
    std::coroutine_handle<promise_type> handle;
};
