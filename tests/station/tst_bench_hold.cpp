// The current circuit a bench's positions share: in series a relay test waits for every measuring
// position, holds the bench alone and lets no one measure until its current has settled; isolated,
// nobody waits.

#include <QTest>
#include <memory>

#include "async/root_tasks.h"
#include "async/run_scope.h"
#include "async/virtual_clock.h"
#include "async/wait_for_event.h"
#include "station/bench_hold.h"

namespace {

// One position's use of the circuit: it asks at `arrive`, holds it `hold` ms once granted, then leaves.
struct claim {
    int position = 0;
    bench_hold::use use = bench_hold::use::measure;
    int arrive = 0;
    int hold = 0;
    qint64 granted = -1;
    bool left = false;
};

// "1m@0+100 2r@10+50": position 1 measures from 0 ms for 100 ms, position 2 tests its relay from 10 ms.
QList<claim> claims_of(const QString& script) {
    QList<claim> out;
    for (const QString& word : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        claim c;
        const int at = word.indexOf(QLatin1Char('@'));
        const int plus = word.indexOf(QLatin1Char('+'));
        c.position = word.left(at - 1).toInt();
        c.use = word.at(at - 1) == QLatin1Char('r') ? bench_hold::use::relay : bench_hold::use::measure;
        c.arrive = word.mid(at + 1, plus - at - 1).toInt();
        c.hold = word.mid(plus + 1).toInt();
        out << c;
    }
    return out;
}

step_task<void> play(bench_hold* hold, run_scope* scope, claim* c) {
    co_await pause_for(scope, c->arrive);
    co_await hold->enter(c->position, c->use, scope);
    c->granted = scope->clock()->now_ms();
    co_await pause_for(scope, c->hold);
    hold->leave(c->position);
    c->left = true;
}

}  // namespace

Q_DECLARE_METATYPE(QList<qint64>)

class tst_bench_hold : public QObject {
    Q_OBJECT

private slots:
    void grants_data() {
        QTest::addColumn<bool>("series");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<qint64>>("granted");
        // The settling after a relay test is 500 ms.
        QTest::newRow("series: positions measure side by side")
            << true << "1m@0+100 2m@10+100" << QList<qint64>{0, 10};
        QTest::newRow("series: a relay test waits for the measuring positions")
            << true << "1m@0+100 2m@0+300 3r@10+50" << QList<qint64>{0, 0, 300};
        QTest::newRow("series: no one measures while a relay test waits, nor before the current settles")
            << true << "1m@0+100 2r@10+50 3m@20+10" << QList<qint64>{0, 100, 650};
        QTest::newRow("series: relay tests one at a time, in the order asked")
            << true << "1r@0+100 3r@5+100 2r@10+100" << QList<qint64>{0, 600, 1200};
        QTest::newRow("series: a position that measured may test its relay at once when alone")
            << true << "1m@0+100 1r@200+50" << QList<qint64>{0, 200};
        QTest::newRow("isolated: nothing waits")
            << false << "1m@0+100 2r@10+50 3m@20+10 4r@20+10" << QList<qint64>{0, 10, 20, 20};
    }
    void grants() {
        QFETCH(bool, series);
        QFETCH(QString, script);
        QFETCH(QList<qint64>, granted);
        virtual_clock clock;
        clock.set_quiet_ms(2);
        run_scope scope(&clock);
        bench_hold hold(series, &clock, 500);
        QList<claim> claims = claims_of(script);
        root_tasks tasks;
        for (claim& c : claims) {
            tasks.start(play(&hold, &scope, &c));
        }
        QTRY_COMPARE_WITH_TIMEOUT(tasks.running(), 0, 10000);
        QList<qint64> got;
        for (const claim& c : claims) {
            got << c.granted;
        }
        QCOMPARE(got, granted);
        // No position measured while the current may have been interrupted.
        for (const claim& c : claims) {
            if (c.use == bench_hold::use::measure) {
                QVERIFY(!hold.interrupted(c.granted, c.granted + c.hold));
            }
        }
        QCOMPARE(hold.interruptions().isEmpty(), !series || !script.contains(QLatin1Char('r')));
    }

    // A position stopped while it waits for the bench gives up its place: the one after it goes on.
    void a_stopped_wait_gives_up_its_place() {
        virtual_clock clock;
        clock.set_manual(true);
        const auto run_to = [&clock](qint64 ms) {
            while (clock.now_ms() < ms) {
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
                clock.advance(1);
            }
            QCoreApplication::processEvents();
        };
        run_scope scope(&clock);
        run_scope stopped_scope(&clock);
        bench_hold hold(true, &clock, 0);
        QList<claim> claims = claims_of("1m@0+100 2r@10+50 3r@20+50");
        root_tasks first;
        root_tasks second;
        root_tasks third;
        first.start(play(&hold, &scope, &claims[0]));
        second.start(play(&hold, &stopped_scope, &claims[1]));
        third.start(play(&hold, &scope, &claims[2]));
        run_to(50);
        QCOMPARE(claims[0].granted, 0);
        QVERIFY(!hold.holds(2, bench_hold::use::relay));
        // The stop: the run's tasks go where they wait, and the sequence gives up what it held.
        stopped_scope.end();
        second.clear();
        hold.leave(2);
        run_to(300);
        QVERIFY(claims[2].left);
        QCOMPARE(claims[1].granted, -1);
        QCOMPARE(claims[2].granted, 100);
    }
};

QTEST_GUILESS_MAIN(tst_bench_hold)
#include "tst_bench_hold.moc"
