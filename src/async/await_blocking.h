#pragma once

#include <QEventLoop>
#include <optional>

#include "async/step_task.h"

// Runs a task to its end in a nested event loop, for callers that are not coroutines yet.
template <typename T>
T await_blocking(step_task<T> task) {
    std::optional<T> out;
    bool finished = false;
    QEventLoop loop;
    auto body = [&]() -> step_task<void> {
        out.emplace(co_await task);
        finished = true;
        loop.quit();
    };
    step_task<void> outer = body();
    outer.start([](void*) {}, nullptr);
    if (!finished) {
        loop.exec();
    }
    return out ? std::move(*out) : T();
}
