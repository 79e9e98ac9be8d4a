// The step runner, the one wait and the clocks: which steps run, that a stop leaves nothing of a step
// running whatever it waits on, and that pauses end exactly on time.

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "async/real_clock.h"
#include "async/run_scope.h"
#include "async/step_runner.h"
#include "async/virtual_clock.h"
#include "async/wait_for_event.h"
#include "meter/device_calib.h"

namespace {

// Something a step can wait for that the test triggers.
class bell : public QObject {
    Q_OBJECT
signals:
    void signal_ring();
};

// The kinds of wait a step can be stopped in.
enum class wait_kind { pause, event, nested, meter, event_then_pause };

step_task<void> nested_pause(run_scope* scope, QStringList* trail) {
    trail->append(QStringLiteral("nested in"));
    co_await pause_for(scope, 5000);
    trail->append(QStringLiteral("nested out"));
}

struct rig {
    virtual_clock clock;
    step_runner runner{
        {{1, QStringLiteral("one"), {2}}, {2, QStringLiteral("two"), {3}}, {3, QStringLiteral("three"), {}}}};
    bell ring;
    device_calib meter;
    QStringList trail;
    QByteArray sent;

    rig() {
        clock.set_manual(true);
        runner.set_clock(&clock);
        meter.set_attempts(1);
        QObject::connect(&meter, &device_calib::signal_vudodiv5_to_device,
                         [this](const QByteArray& b) { sent += b.toHex().toUpper(); });
    }

    step_task<void> wait(wait_kind kind) {
        run_scope* scope = runner.scope();
        switch (kind) {
            case wait_kind::pause:
                co_await pause_for(scope, 10000);
                break;
            case wait_kind::event:
                co_await wait_for_event(scope, -1,
                                        [this](QObject* context, const wait_for_event::wake_fn& wake) {
                                            QObject::connect(&ring, &bell::signal_ring, context, wake);
                                        });
                break;
            case wait_kind::nested:
                co_await nested_pause(scope, &trail);
                break;
            case wait_kind::meter:
                meter.set_scope(scope);
                trail.append(QString::fromLatin1(co_await meter.request("EF06", 5000)));
                break;
            case wait_kind::event_then_pause:
                co_await wait_for_event(scope, 3000);
                co_await pause_for(scope, 3000);
                break;
        }
    }

    // Every step logs its entry, waits, logs its end and goes to the next in the table.
    step_runner::step_fn body(wait_kind kind) {
        return [this, kind](int step) -> step_task<step_exit> { return run_step(step, kind); };
    }
    step_task<step_exit> run_step(int step, wait_kind kind) {
        trail.append(QStringLiteral("in %1").arg(step));
        co_await wait(kind);
        trail.append(QStringLiteral("out %1").arg(step));
        co_return step < 3 ? step_exit::to(step + 1) : step_exit::finish();
    }
};

}  // namespace

class tst_step_runner : public QObject {
    Q_OBJECT

private slots:
    void init() { QCoreApplication::processEvents(); }

    void whole_run_on_the_virtual_clock() {
        rig r;
        r.clock.set_manual(false);
        r.clock.set_quiet_ms(1);
        QSignalSpy started(&r.runner, &step_runner::signal_step_started);
        QSignalSpy finished(&r.runner, &step_runner::signal_run_finished);
        r.runner.start(1, r.body(wait_kind::pause));
        QVERIFY(finished.wait(5000));
        QCOMPARE(r.trail, QStringList({"in 1", "out 1", "in 2", "out 2", "in 3", "out 3"}));
        QCOMPARE(started.size(), 3);
        QCOMPARE(finished.first().first().value<step_outcome>(), step_outcome::done);
        // Three pauses of 10 s, back to back, to the millisecond.
        QCOMPARE(r.clock.now_ms(), qint64(30000));
    }

    void stop_in_each_kind_of_wait_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("trail");
        QTest::newRow("pause") << int(wait_kind::pause) << QStringList{"in 1", "out 1", "in 2"};
        QTest::newRow("event") << int(wait_kind::event) << QStringList{"in 1", "out 1", "in 2"};
        QTest::newRow("nested step") << int(wait_kind::nested)
                                     << QStringList{"in 1",  "nested in", "nested out",
                                                    "out 1", "in 2",      "nested in"};
        QTest::newRow("meter reply") << int(wait_kind::meter) << QStringList{"in 1", "", "out 1", "in 2"};
        QTest::newRow("second of two waits")
            << int(wait_kind::event_then_pause) << QStringList{"in 1", "out 1", "in 2"};
    }

    // Step 1 runs whole, step 2 is stopped in its wait: nothing of it runs afterwards, however long the
    // clock goes on or the event comes, and step 3 never starts.
    void stop_in_each_kind_of_wait() {
        QFETCH(int, kind);
        QFETCH(QStringList, trail);
        rig r;
        QSignalSpy step_done(&r.runner, &step_runner::signal_step_finished);
        QSignalSpy run_done(&r.runner, &step_runner::signal_run_finished);
        r.runner.start(1, r.body(wait_kind(kind)));
        // Step 1: its waits end by time-out, by the event or by the clock.
        for (int i = 0; i < 5 && r.runner.current_step() != 2; ++i) {
            r.clock.advance(20000);
            emit r.ring.signal_ring();
            QCoreApplication::processEvents();
        }
        QCOMPARE(r.runner.current_step(), 2);
        QCOMPARE(r.clock.armed_count() > 0 || wait_kind(kind) == wait_kind::event, true);
        const QByteArray sent_before = r.sent;
        r.runner.stop();
        QCOMPARE(r.clock.armed_count(), 0);
        QVERIFY(r.runner.scope()->is_ended());
        r.clock.advance(100000);
        emit r.ring.signal_ring();
        QTest::qWait(20);
        QCOMPARE(r.trail, trail);
        QCOMPARE(r.sent, sent_before);
        QCOMPARE(run_done.size(), 1);
        QCOMPARE(run_done.first().first().value<step_outcome>(), step_outcome::stopped);
        QCOMPARE(step_done.last().at(0).toInt(), 2);
        QCOMPARE(step_done.last().at(1).value<step_outcome>(), step_outcome::stopped);
    }

    // A stop from inside a step (a lost port reported while it sends): the step reaches its next wait,
    // which no longer starts, sends nothing more and is gone on the next turn of the event loop.
    void stop_from_inside_a_step() {
        rig r;
        r.meter.set_attempts(1);
        r.runner.start(1, [&r](int) -> step_task<step_exit> {
            r.meter.set_scope(r.runner.scope());
            r.trail.append(QString::fromLatin1(co_await r.meter.request("EF06", 100)));
            r.runner.stop();
            r.meter.tx_hex("EF07");
            co_await pause_for(r.runner.scope(), 10);
            r.trail.append(QStringLiteral("after"));
            co_return step_exit::to(2);
        });
        r.clock.advance(100);
        QTest::qWait(20);
        r.clock.advance(1000);
        QTest::qWait(20);
        QCOMPARE(r.trail, QStringList{""});
        QCOMPARE(r.sent, QByteArray("EF06"));
        QVERIFY(!r.runner.is_running());
    }

    void a_step_may_only_go_where_its_row_allows() {
        rig r;
        QSignalSpy run_done(&r.runner, &step_runner::signal_run_finished);
        r.runner.start(1, [&r](int step) -> step_task<step_exit> {
            r.trail.append(QStringLiteral("in %1").arg(step));
            co_return step_exit::to(3);
        });
        QCOMPARE(r.trail, QStringList{"in 1"});
        QCOMPARE(run_done.size(), 1);
        QCOMPARE(run_done.first().first().value<step_outcome>(), step_outcome::refused);
    }

    // A new start ends the run before it as a stop does.
    void a_new_start_stops_the_run_before() {
        rig r;
        r.runner.start(1, r.body(wait_kind::pause));
        r.runner.start(3, r.body(wait_kind::pause));
        r.clock.advance(10000);
        QTRY_COMPARE(r.trail, QStringList({"in 1", "in 3", "out 3"}));
        r.clock.advance(100000);
        QTest::qWait(20);
        QCOMPARE(r.trail, QStringList({"in 1", "in 3", "out 3"}));
    }

    // A run started from the end of the one before (a station that searches again after its stop): the
    // old run's frame is still on the stack when the new one starts.
    void a_start_from_the_end_of_a_run() {
        rig r;
        int runs = 0;
        QObject::connect(&r.runner, &step_runner::signal_run_finished, &r.runner, [&r, &runs](step_outcome) {
            if (++runs < 3) {
                r.runner.start(3, r.body(wait_kind::pause));
            }
        });
        r.runner.start(3, r.body(wait_kind::pause));
        for (int i = 0; i < 3; ++i) {
            r.clock.advance(10000);
            QTest::qWait(5);
        }
        QTRY_COMPARE(runs, 3);
        QCOMPARE(r.trail, QStringList({"in 3", "out 3", "in 3", "out 3", "in 3", "out 3"}));
    }

    // The virtual clock ends a 10 s pause at exactly 10 s, not a millisecond before.
    void virtual_pause_of_ten_seconds() {
        virtual_clock clock;
        clock.set_manual(true);
        run_scope scope(&clock);
        bool over = false;
        auto pause = [&]() -> step_task<void> {
            co_await pause_for(&scope, 10000);
            over = true;
        };
        step_task<void> t = pause();
        t.start([](void*) {}, nullptr);
        clock.advance(9999);
        QTest::qWait(5);
        QVERIFY(!over);
        clock.advance(1);
        QTRY_VERIFY(over);
        QCOMPARE(clock.now_ms(), qint64(10000));
    }

    // Real pauses never end early, whatever the timer does (the figures of how late they end are measured
    // outside the test suite).
    void real_pause_never_ends_early() {
        run_scope scope(real_clock::instance());
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer watch;
            bool over = false;
            qint64 took = 0;
            auto pause = [&]() -> step_task<void> {
                watch.start();
                co_await pause_for(&scope, 30);
                took = watch.nsecsElapsed();
                over = true;
            };
            step_task<void> t = pause();
            t.start([](void*) {}, nullptr);
            QTRY_VERIFY(over);
            QVERIFY2(took >= 30 * 1000000LL, qPrintable(QString::number(took)));
        }
    }
};

QTEST_GUILESS_MAIN(tst_step_runner)
#include "tst_step_runner.moc"
