// The root tasks an object keeps: a task that ends is let go on the next turn of the event loop, and
// clearing the set (or destroying it) ends every task still waiting, without resuming it.

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "async/root_tasks.h"
#include "async/wait_for_event.h"

namespace {

class bell : public QObject {
    Q_OBJECT
signals:
    void signal_ring();
};

// Counts its own lifetime: a frame holding one is destroyed when the count goes back.
struct alive_count {
    int* count;
    explicit alive_count(int* c) : count(c) { ++*count; }
    ~alive_count() { --*count; }
    alive_count(const alive_count&) = delete;
    alive_count& operator=(const alive_count&) = delete;
};

step_task<void> wait_for_ring(bell* b, int* frames, QStringList* trail) {
    const alive_count here(frames);
    trail->append(QStringLiteral("waiting"));
    co_await wait_for_event(static_cast<station_clock*>(nullptr), -1,
                            [b](QObject* context, const wait_for_event::wake_fn& wake) {
                                QObject::connect(b, &bell::signal_ring, context, wake);
                            });
    trail->append(QStringLiteral("rung"));
}

}  // namespace

class tst_root_tasks : public QObject {
    Q_OBJECT

private slots:
    void ended_tasks_are_let_go() {
        root_tasks tasks;
        bell b;
        int frames = 0;
        QStringList trail;
        tasks.start(wait_for_ring(&b, &frames, &trail));
        tasks.start(wait_for_ring(&b, &frames, &trail));
        QCOMPARE(tasks.running(), 2);
        QCOMPARE(frames, 2);
        emit b.signal_ring();
        QTRY_COMPARE(trail.count(QStringLiteral("rung")), 2);
        QTRY_COMPARE(frames, 0);
        QCOMPARE(tasks.running(), 0);
    }

    void clear_ends_waiting_tasks_without_resuming_them_data() {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("clear") << false;
        QTest::newRow("destroyed with its parent") << true;
    }
    void clear_ends_waiting_tasks_without_resuming_them() {
        QFETCH(bool, destroy);
        auto* owner = new QObject;
        auto* tasks = new root_tasks(owner);
        bell b;
        int frames = 0;
        QStringList trail;
        tasks->start(wait_for_ring(&b, &frames, &trail));
        QCOMPARE(frames, 1);
        if (destroy) {
            delete owner;
        } else {
            tasks->clear();
            QCOMPARE(tasks->running(), 0);
        }
        QCOMPARE(frames, 0);
        emit b.signal_ring();
        QTest::qWait(20);
        QCOMPARE(trail, QStringList{QStringLiteral("waiting")});
        if (!destroy) {
            delete owner;
        }
    }
};

QTEST_GUILESS_MAIN(tst_root_tasks)
#include "tst_root_tasks.moc"
