#include "async/root_tasks.h"

#include <QTimer>

root_tasks::root_tasks(QObject* parent) : QObject(parent) {}

root_tasks::~root_tasks() {
    clear();
}

void root_tasks::start(step_task<void> task) {
    auto owned = std::make_unique<entry>();
    owned->task = std::move(task);
    owned->owner = this;
    owned->id = ++next_id;
    entry* e = owned.get();
    tasks.push_back(std::move(owned));
    e->task.start(&root_tasks::done, e);
}

int root_tasks::running() const {
    int n = 0;
    for (const auto& e : tasks) {
        n += e->task.done() ? 0 : 1;
    }
    return n;
}

void root_tasks::clear() {
    tasks.clear();
}

void root_tasks::done(void* e) {
    // The frame is at its final suspension, its stack still in use: destroy it once the stack has left it.
    const auto* finished = static_cast<entry*>(e);
    root_tasks* owner = finished->owner;
    const quint64 id = finished->id;
    QTimer::singleShot(0, owner, [owner, id] { owner->remove(id); });
}

void root_tasks::remove(quint64 id) {
    tasks.remove_if([id](const std::unique_ptr<entry>& t) { return t->id == id; });
}
