#pragma once

#include <QObject>
#include <list>
#include <memory>

#include "async/step_task.h"

// Root tasks an object starts and keeps until each has ended: a finished task is destroyed on the next
// turn of the event loop, once its frame is off the stack. Destroying the set (with its parent) or
// clear() destroys every task still running wherever it waits, which abandons what it waits for.
class root_tasks : public QObject {
    Q_OBJECT

public:
    explicit root_tasks(QObject* parent = nullptr);
    ~root_tasks() override;

    // Runs the task up to its first wait.
    void start(step_task<void> task);
    // Tasks not yet ended.
    int running() const;
    // Not from inside one of the tasks.
    void clear();

private:
    struct entry {
        step_task<void> task;
        root_tasks* owner = nullptr;
        quint64 id = 0;
    };
    static void done(void* e);
    void remove(quint64 id);

    std::list<std::unique_ptr<entry>> tasks;
    quint64 next_id = 0;
};
