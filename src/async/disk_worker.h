#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One thread that runs file and database work in the order it was posted, so that the event loop never
// waits on a write or a sync. A job reports back to its owner's thread itself (a queued call on an object
// that outlives the worker). The destructor runs what is still queued before the thread ends: what was
// posted is never dropped.
class disk_worker {
public:
    disk_worker();
    ~disk_worker();
    disk_worker(const disk_worker&) = delete;
    disk_worker& operator=(const disk_worker&) = delete;

    void post(std::function<void()> job);
    // Blocks until every job posted so far has run: for the end of the program and for tests, never in a
    // step.
    void wait_idle();
    bool on_worker_thread() const { return std::this_thread::get_id() == thread.get_id(); }

private:
    void run();

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
};
