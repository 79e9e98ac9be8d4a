#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <memory>

#include "async/run_scope.h"
#include "async/virtual_clock.h"
#include "meter/device_calib.h"
#include "task_driver.h"

// A meter request whose wait is pending when something it depends on goes: the run's scope, the meter
// object or the task that awaits it. The wait ends at once, nothing is sent afterwards, nothing stays
// armed, and the rest goes later in any order without a crash.
namespace {

struct owners {
    virtual_clock clock;
    QObject window;  // owns the meter object, as a station panel does
    QPointer<run_scope> scope = new run_scope(&clock);
    QPointer<device_calib> dev = new device_calib(&window);
    std::unique_ptr<task_driver<QByteArray>> task;
    int sends = 0;

    owners() {
        clock.set_manual(true);
        dev->set_scope(scope);
        QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, &window,
                         [this](QByteArray) { ++sends; });
    }
    ~owners() {
        task.reset();
        delete scope;
    }
    bool run_until(const std::function<bool()>& until, qint64 ms) {
        return run_clock_until(clock, until, ms);
    }
    void run_for(qint64 ms) {
        run_until([] { return false; }, ms);
    }
};

}  // namespace

class tst_device_calib_owner_gone : public QObject {
    Q_OBJECT

private slots:
    void wait_ends_when_its_owner_goes_data() {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("gone_at_ms");
        QTest::addColumn<int>("sends");
        for (const char* owner : {"scope", "meter", "task"}) {
            QTest::addRow("%s, during the reply wait", owner) << QString(owner) << 200 << 1;
            QTest::addRow("%s, during the retry pause", owner) << QString(owner) << 700 << 1;
            QTest::addRow("%s, during the second reply wait", owner) << QString(owner) << 1700 << 2;
        }
    }
    void wait_ends_when_its_owner_goes() {
        QFETCH(QString, owner);
        QFETCH(int, gone_at_ms);
        QFETCH(int, sends);
        owners o;
        o.task = std::make_unique<task_driver<QByteArray>>(o.dev->request("EF0A07", 500));
        o.run_for(gone_at_ms);
        QCOMPARE(o.sends, sends);
        QCOMPARE(o.clock.armed_count(), 1);
        if (owner == "scope") {
            delete o.scope;
        } else if (owner == "meter") {
            delete o.dev;
        } else {
            o.task.reset();
        }
        QCOMPARE(o.clock.armed_count(), 0);
        o.run_for(100000);
        QCOMPARE(o.sends, sends);
        QVERIFY(!o.task || !o.task->is_done());
        QCOMPARE(o.clock.armed_count(), 0);
        // The others go in the order of a station's shut-down: the meter objects, then the run.
        delete o.dev;
        o.task.reset();
        QCoreApplication::processEvents();
    }

    // With the waits no longer in nested loops, the main loop ending touches none: the request still
    // waits, and its owners then go, the meter object first, without a crash or a send.
    void main_loop_ends_during_a_wait_then_its_owners_go() {
        owners o;
        o.task = std::make_unique<task_driver<QByteArray>>(o.dev->request("EF0F04", 5000));
        o.run_for(200);
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
        QVERIFY(!o.task->is_done());
        QCOMPARE(o.sends, 1);
        QCOMPARE(o.clock.armed_count(), 1);
        delete o.dev;
        QCOMPARE(o.clock.armed_count(), 0);
        o.run_for(100000);
        QCOMPARE(o.sends, 1);
        QVERIFY(!o.task->is_done());
    }
};

QTEST_GUILESS_MAIN(tst_device_calib_owner_gone)
#include "tst_device_calib_owner_gone.moc"
