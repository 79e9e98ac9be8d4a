/*
 * Runs posted jobs one by one on a single thread. post() and run() share the queue and flags under
 * `lock`; `wake` tells the thread of work or of stopping, `idle` tells wait_idle() that the queue
 * is empty and no job runs.
 */
#include "async/disk_worker.h"

#include <utility>

disk_worker::disk_worker() : thread([this] { run(); }) {}

disk_worker::~disk_worker() {
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void disk_worker::post(std::function<void()> job) {
    if (on_worker_thread()) {
        // A job that posts more work runs it after itself, in order.
        const std::lock_guard<std::mutex> hold(lock);
        jobs.push_back(std::move(job));
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void disk_worker::wait_idle() {
    // A job that waited here would wait for itself, since `busy` is set while it runs.
    if (on_worker_thread()) {
        return;
    }
    std::unique_lock<std::mutex> hold(lock);
    idle.wait(hold, [this] { return jobs.empty() && !busy; });
}

void disk_worker::run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) {
            // Stopping with nothing left.
            idle.notify_all();
            return;
        }
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        // Unlocked while the job runs, so that other threads, and the job itself, can post.
        hold.unlock();
        job();
        hold.lock();
        busy = false;
        if (jobs.empty()) {
            idle.notify_all();
        }
    }
}
