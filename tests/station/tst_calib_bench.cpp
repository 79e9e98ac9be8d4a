// Whole bench runs of several positions against one reference meter, on the virtual clock: each
// position's outcome, the series circuit held during relay tests, the reference read once for many.

#include <QSet>
#include <QTest>

#include "../calibration/table_share.h"
#include "bench_rig.h"
#include "logging/trace.h"
#include "sim/meter/meter_faults.h"
#include "station/bench_hold.h"

using namespace bench_test;

namespace {

const char* const kSeed = TARVEL_STATION_SEEDS "/bench.json";

// A three-phase reference meter and the pattern of the positions (modems from 1234567).
const QByteArray kThreePhase = R"({"station_id": 7,
    "load": {"voltage": 230.0, "current": 5.0, "phi": -60.0},
    "meters": [
      {"name": "etalon", "reference": true, "hardware": "0x31", "revision": "0x40", "software": "6.07",
       "modem": 1000004},
      {"name": "meter", "hardware": "0x34", "revision": "0x40", "software": "6.07", "modem": 1234567,
       "errors": {"u": 0.012, "i": -0.018, "q": 0.011}, "module": {"type": "2G", "configure_ms": 100}}]})";
// A single-phase reference meter and single-phase positions (modems from 2000001).
const QByteArray kSinglePhase = R"({"station_id": 7,
    "meters": [
      {"name": "etalon", "reference": true, "hardware": "0x11", "revision": "0x20", "modem": 1000011},
      {"name": "meter", "hardware": "0x13", "revision": "0x40", "software": "6.07", "modem": 2000001}]})";

// What a position's run record says, compared: "passed", or "<outcome> at <step>".
QString verdict(const run_record& r) {
    const QString outcome = run_texts::outcome_name(r.outcome);
    return r.outcome == run_outcome::passed || r.failed_step_name.isEmpty()
               ? outcome
               : QStringLiteral("%1 at %2").arg(outcome, r.failed_step_name);
}

}  // namespace

class tst_calib_bench : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { debug_level = 0; }

    void whole_bench_runs_data() {
        station_test::table_share rows;
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("positions");
        QTest::addColumn<int>("reference_port");
        QTest::addColumn<bool>("series");
        QTest::addColumn<int>("faulty");       // the position with the fault, 0: none
        QTest::addColumn<QString>("fault");    // a fault name of the bench, or "port_lost"
        QTest::addColumn<QString>("verdict");  // of the faulty position; the others pass
        QTest::addColumn<QString>("reason");   // a part of its reason

        if (rows.take()) {
            QTest::newRow("isolated, four three-phase positions")
                << kThreePhase << 4 << 1 << false << 0 << QString() << QString() << QString();
        }
        if (rows.take()) {
            QTest::newRow("series, three three-phase positions, the reference in the middle")
                << kThreePhase << 3 << 3 << true << 0 << QString() << QString() << QString();
        }
        if (rows.take()) {
            QTest::newRow("isolated, two single-phase positions")
                << kSinglePhase << 2 << 3 << false << 0 << QString() << QString() << QString();
        }
        if (rows.take()) {
            QTest::newRow("isolated, a silent meter") << kThreePhase << 3 << 1 << false << 2 << "no_answer"
                                                      << "lost"
                                                      << "Связь со счетчиком потеряна";
        }
        if (rows.take()) {
            QTest::newRow("series, a stuck relay") << kThreePhase << 3 << 2 << true << 3 << "relay_stuck"
                                                   << "failed at Тест реле"
                                                   << "Тест реле";
        }
        if (rows.take()) {
            QTest::newRow("series, current with the relay open")
                << kThreePhase << 3 << 1 << true << 1 << "current_relay_open"
                << "failed at Тест реле"
                << "Наличие тока фазы A при отключенном реле";
        }
        if (rows.take()) {
            QTest::newRow("isolated, a gross mismatch mended by a default record")
                << kSinglePhase << 3 << 1 << false << 2 << "gross_mismatch"
                << "passed" << QString();
        }
        if (rows.take()) {
            QTest::newRow("isolated, a meter the server does not allow")
                << kThreePhase << 3 << 1 << false << 3 << "not_allowed"
                << "failed"
                << "Нет разрешения на калибровку модема";
        }
        if (rows.take()) {
            QTest::newRow("series, a position's port lost")
                << kThreePhase << 3 << 1 << true << 2 << "port_lost"
                << "lost at Измерение" << QString();
        }
    }
    void whole_bench_runs() {
        QFETCH(QByteArray, json);
        QFETCH(int, positions);
        QFETCH(int, reference_port);
        QFETCH(bool, series);
        QFETCH(int, faulty);
        QFETCH(QString, fault);
        QFETCH(QString, verdict);
        QFETCH(QString, reason);
        bench_config config = positions_bench(json, positions, reference_port, series);
        QCOMPARE(config.meters.size(), positions + 1);
        // Ports in meter order; positions are the ports but the reference's.
        QList<int> position_ports;
        for (int port = 1; port <= config.meters.size(); ++port) {
            if (port != reference_port) {
                position_ports << port;
            }
        }
        const int faulty_port = faulty > 0 ? position_ports[faulty - 1] : 0;
        meter_fault f;
        if (faulty_port > 0 && meter_faults::from_name(fault, &f)) {
            config.meters[faulty_port - 1].faults.set(f, true);
        } else if (fault == QLatin1String("not_allowed")) {
            config.meters[faulty_port - 1].modem = 7654321;
        } else if (fault == QLatin1String("gross_mismatch")) {
            config.meters[faulty_port - 1].gains[int(meter_quantity::UA)] = 0.43;
        }
        bench_rig rig;
        QVERIFY(rig.start(config, series, QString::fromUtf8(kSeed)));
        if (fault == QLatin1String("port_lost")) {
            QObject::connect(rig.station.get(), &calib_bench::signal_step_started, [&](int port, int step) {
                if (port == faulty_port && step == 5) {
                    meter_link* l = rig.station->link(port);
                    emit l->signal_lost(l->port_name());
                }
            });
        }
        QVERIFY2(rig.run(), qPrintable(rig.lines.value(faulty_port).join('\n')));
        QCOMPARE(rig.station->reference_port(), reference_port);
        QCOMPARE(rig.ended.keys(), position_ports);
        for (int port : position_ports) {
            const run_record& r = rig.ended.value(port);
            QCOMPARE(r.position, port);
            const QString why = rig.lines.value(port).join('\n');
            if (port == faulty_port) {
                QVERIFY2(::verdict(r) == verdict, qPrintable(::verdict(r) + " / " + r.reason + "\n" + why));
                QVERIFY2(r.reason.contains(reason), qPrintable(r.reason));
            } else {
                QVERIFY2(r.outcome == run_outcome::passed,
                         qPrintable(::verdict(r) + " " + r.reason + "\n" + why));
                QCOMPARE(r.modem, rig.bench->meter(port - 1)->modem());
                QCOMPARE(r.reference, rig.bench->meter(reference_port - 1)->modem());
                // Recorded on the server with the meter's own final record.
                const QJsonArray actions = rig.server->store().actions(r.modem);
                QCOMPARE(actions.size(), 1);
                QCOMPARE(
                    actions.last().toObject().value(QStringLiteral("comment")).toString(),
                    QString::fromLatin1(rig.bench->meter(port - 1)->calibration_record().toHex().toUpper()));
            }
            // Every line of a position is under its own meter or the bench's 0.
            for (const QString& line : rig.lines.value(port)) {
                const quint32 modem = line.section(QLatin1Char(' '), 0, 0).toUInt();
                QVERIFY2(modem == 0 || modem == rig.bench->meter(port - 1)->modem() ||
                             modem == rig.bench->meter(reference_port - 1)->modem(),
                         qPrintable(line));
            }
        }
    }

    // "Стоп" applies to the bench: every position still going ends cancelled, the bench run ends and
    // its ports close; the next press starts them all again.
    void the_stop_ends_every_position_data() {
        station_test::table_share rows;
        QTest::addColumn<int>("step");  // the step of the first position at which the operator stops
        if (rows.take()) {
            QTest::newRow("while measuring") << 5;
        }
        if (rows.take()) {
            QTest::newRow("during a relay test") << 7;
        }
    }
    void the_stop_ends_every_position() {
        QFETCH(int, step);
        bench_rig rig;
        QVERIFY(rig.start(positions_bench(kThreePhase, 3, 1, true), true, QString::fromUtf8(kSeed)));
        bool stopped = false;
        QObject::connect(rig.station.get(), &calib_bench::signal_step_started, [&](int, int s) {
            if (s == step && !stopped) {
                stopped = true;
                QMetaObject::invokeMethod(rig.station.get(), &calib_bench::slot_stop, Qt::QueuedConnection);
            }
        });
        QVERIFY(rig.run());
        QVERIFY(stopped);
        QCOMPARE(rig.ended.size(), 3);
        for (const run_record& r : rig.ended) {
            QVERIFY2(r.outcome == run_outcome::cancelled, qPrintable(verdict(r) + " " + r.reason));
        }
        for (int port = 1; port <= rig.station->port_count(); ++port) {
            QVERIFY(!rig.station->link(port)->is_open());
        }
        // Nobody holds the bench any more.
        for (int port = 2; port <= 4; ++port) {
            QVERIFY(!rig.station->hold()->holds(port, bench_hold::use::measure));
            QVERIFY(!rig.station->hold()->holds(port, bench_hold::use::relay));
        }
        // The next press starts every position again, and they pass.
        QObject::disconnect(rig.station.get(), &calib_bench::signal_step_started, nullptr, nullptr);
        QVERIFY(rig.run());
        for (const run_record& r : rig.ended) {
            QVERIFY2(r.outcome == run_outcome::passed, qPrintable(verdict(r) + " " + r.reason));
        }
    }

    // On a series circuit a relay test interrupts the current of the whole bench. The first position
    // needs no correction and reaches its relay test while the others still correct and measure: with
    // the hold nobody reads a current or corrects while a relay is open; without it they do.
    void series_no_reading_during_a_relay_test_data() {
        station_test::table_share rows;
        QTest::addColumn<bool>("held");
        if (rows.take()) {
            QTest::newRow("held") << true;
        }
        if (rows.take()) {
            QTest::newRow("without the hold the fixture catches it") << false;
        }
    }
    void series_no_reading_during_a_relay_test() {
        QFETCH(bool, held);
        bench_config config = positions_bench(kThreePhase, 3, 1, true);
        for (double& e : config.meters[1].errors) {
            e = 0.0;
        }
        bench_rig rig;
        QVERIFY(rig.start(config, held, QString::fromUtf8(kSeed)));
        QVERIFY(rig.run());
        QSet<QString> open;
        QStringList during;  // what happened while a relay was open
        int relay_tests = 0;
        for (const bench_rig::exchange& e : rig.exchanges) {
            if (e.command == "ED4060030A031102") {
                open.insert(e.meter);
                ++relay_tests;
            } else if (e.command == "ED4060030A031101") {
                open.remove(e.meter);
            } else if (!open.isEmpty() && !open.contains(e.meter) &&
                       (e.command == "EF0A07" || e.command.startsWith("EF1F"))) {
                during << e.meter + QLatin1Char(' ') + QString::fromLatin1(e.command.left(4));
            }
        }
        if (held) {
            QCOMPARE(relay_tests, 3);
            QVERIFY2(during.isEmpty(), qPrintable(during.join(", ")));
            for (const run_record& r : rig.ended) {
                QVERIFY2(r.outcome == run_outcome::passed, qPrintable(verdict(r) + " " + r.reason));
            }
            // Every relay test held the bench, and no position measured inside one.
            QCOMPARE(rig.station->hold()->interruptions().size(), 3);
        } else {
            QVERIFY(during.contains(QStringLiteral("etalon EF0A")));
        }
    }

    // One reading of the reference serves every position that measures at the time: the reference's
    // reads grow less than the number of positions, and its calibration record is read once a bench run.
    void reference_reads_grow_less_than_positions_data() {
        station_test::table_share rows;
        QTest::addColumn<int>("positions");
        if (rows.take()) {
            QTest::newRow("2") << 2;
        }
        if (rows.take()) {
            QTest::newRow("4") << 4;
        }
        if (rows.take()) {
            QTest::newRow("8") << 8;
        }
    }
    void reference_reads_grow_less_than_positions() {
        QFETCH(int, positions);
        const auto reads = [](int n, int* record_reads) {
            bench_rig rig;
            if (!rig.start(positions_bench(kThreePhase, n, 1, false), false, QString::fromUtf8(kSeed)) ||
                !rig.run()) {
                return -1;
            }
            for (const run_record& r : rig.ended) {
                if (r.outcome != run_outcome::passed) {
                    qWarning() << verdict(r) << r.reason;
                    return -1;
                }
            }
            *record_reads = rig.commands_to(QStringLiteral("etalon"), "EF09");
            return rig.commands_to(QStringLiteral("etalon"), "EF0A07");
        };
        int one_record = 0;
        int many_record = 0;
        const int one = reads(1, &one_record);
        const int many = reads(positions, &many_record);
        QVERIFY(one > 0 && many > 0);
        qInfo("reference readings: %d for one position, %d for %d positions", one, many, positions);
        QVERIFY2(
            many < positions * one,
            qPrintable(
                QStringLiteral("%1 reads for one, %2 for %3 positions").arg(one).arg(many).arg(positions)));
        QCOMPARE(one_record, 1);
        QCOMPARE(many_record, 1);
    }
};

QTEST_GUILESS_MAIN(tst_calib_bench)
#include "tst_calib_bench.moc"
