#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QPointer>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "../app/bench_dialects.h"
#include "calib_steps_fixture.h"
#include "table_share.h"

using namespace station_test;

namespace {

// A meter under calibration that the radio check and the module test accept: heard by the base station
// with good levels, and a module that becomes configured.
QString muc(const char* hw, const char* rev) {
    return QStringLiteral(R"({"name": "muc", "hardware": "%1", "revision": "%2", "modem": 1000002,
                              "software": "6.07", "module": {"type": "2G", "configure_ms": 300},
                              "stations": [{"f_offset": 150, "aver_rssi": -58.0, "aver_dl_rssi": -71.0}]})")
        .arg(QLatin1String(hw), QLatin1String(rev));
}

QString ref(const char* hw, const char* rev, int modem) {
    return QStringLiteral(R"({"name": "etalon", "reference": true, "hardware": "%1", "revision": "%2",
                              "modem": %3, "software": "6.07"})")
        .arg(QLatin1String(hw), QLatin1String(rev))
        .arg(modem);
}

// A bench of two meters under the load of every phase (5 A).
QByteArray pair(const QString& a, const QString& b, double volts, double phi) {
    return QStringLiteral(R"({"load": {"voltage": %3, "current": 5.0, "phi": %4}, "meters": [%1, %2]})")
        .arg(a, b)
        .arg(volts)
        .arg(phi)
        .toUtf8();
}

// A bench file of the simulator as it is, but for the links of its ptys (other tests run the demo and
// its links); a bench of one meter gets the silent meter on port 2.
QByteArray bench_file_of(const char* name) {
    QFile f(QStringLiteral(TARVEL_BENCHES "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    QJsonObject bench = QJsonDocument::fromJson(f.readAll()).object();
    QJsonArray meters;
    for (const QJsonValue& v : bench.value(QStringLiteral("meters")).toArray()) {
        QJsonObject m = v.toObject();
        m.remove(QStringLiteral("link"));
        meters.append(m);
    }
    if (meters.size() == 1) {
        meters.append(QJsonDocument::fromJson(kSilentPort2).object());
    }
    bench.insert(QStringLiteral("meters"), meters);
    return QJsonDocument(bench).toJson();
}

}  // namespace

// Whole calibrations on the virtual bench, from the connect button to "Калибровка завершена", the record
// on the server and the stop, for each family and for the simulator's bench files. One of them also in
// real time, with the station's own time-outs and pauses (TARVEL_REAL_TIME, ctest label "long").
class tst_calib_whole : public QObject {
    Q_OBJECT

private slots:
    // Each case once in every dialect of the bench: a meter that acknowledges its writes in its own way
    // calibrates as the bench's own does, with the same lines in the view and on the server. The echo
    // row keeps the case's plain name.
    void whole_calibration_data() {
        QTest::addColumn<QByteArray>("bench");
        QTest::addColumn<QString>("muc_name");
        QTest::addColumn<uint>("modem");
        QTest::addColumn<int>("serial");  // typed into the serial-number dialog; -1: none is shown
        QTest::addColumn<bool>("real_time");
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("dialect");
        const QString silent = QString::fromLatin1(kSilentPort2);
        const QString m = QStringLiteral("muc");
        table_share rows;
        const auto row = [&rows](const char* name, const QByteArray& bench, const QString& muc_name,
                                 uint modem, int serial) {
            if (!rows.take()) {
                return;
            }
            for (const bench_dialect& d : bench_dialects()) {
                const QString row_name = QString::fromLatin1(d.name) == QLatin1String("echo")
                                             ? QString::fromUtf8(name)
                                             : QStringLiteral("%1, %2").arg(QString::fromUtf8(name), d.name);
                QTest::newRow(qPrintable(row_name))
                    << with_dialect(bench, QString::fromUtf8(d.json)) << muc_name << modem << serial << false
                    << QString::fromUtf8(name) << QString::fromUtf8(d.json);
            }
        };
        row("three-phase 0x34 rev 0x40 with a 0x31 reference",
            pair(ref("0x31", "0x40", 1000004), muc("0x34", "0x40"), 230.0, -60.0), m, 1000002u, -1);
        row("three-phase 0x39 rev 0x30 with a 0x31 reference",
            pair(ref("0x31", "0x40", 1000004), muc("0x39", "0x30"), 230.0, -60.0), m, 1000002u, -1);
        row("single-phase 0x10", pair(ref("0x10", "0x20", 1000001), muc("0x10", "0x20"), 230.0, -60.0), m,
            1000002u, -1);
        row("single-phase 0x11 with a 0x10 reference",
            pair(ref("0x10", "0x20", 1000001), muc("0x11", "0x20"), 230.0, -60.0), m, 1000002u, -1);
        row("single-phase 0x13 with a 0x11 reference",
            pair(ref("0x11", "0x20", 1000011), muc("0x13", "0x40"), 230.0, -60.0), m, 1000002u, -1);
        row("single-phase 0x19 rev 0x31, serial number typed",
            pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x31"), 230.0, -60.0), m, 1000002u, 1000002);
        row("single-phase 0x19 rev 0x32, serial number typed",
            pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x32"), 230.0, -60.0), m, 1000002u, 1000002);
        // Calibrated against nominal values, without a reference meter; port 2 stays silent.
        row("three-phase 0x32 alone", pair(muc("0x32", "0x40"), silent, 230.0, 0.0), m, 1000002u, -1);
        row("three-phase 0x33 rev 0x40 alone, 60 V", pair(muc("0x33", "0x40"), silent, 60.0, 0.0), m,
            1000002u, -1);
        row("three-phase 0x33 rev 0x30 alone, 60 V", pair(muc("0x33", "0x30"), silent, 60.0, 0.0), m,
            1000002u, -1);
        row("three-phase 0x36 alone", pair(muc("0x36", "0x40"), silent, 230.0, 0.0), m, 1000002u, -1);
        // The simulator's bench files, as the demo runs them.
        const QString meter = QStringLiteral("meter");
        row("bench demo.json", bench_file_of("demo.json"), meter, 1234567u, -1);
        row("bench demo_three_phase.json", bench_file_of("demo_three_phase.json"), meter, 1234567u, -1);
        row("bench self_calibration.json", bench_file_of("self_calibration.json"), meter, 2345678u, -1);
        if (table_share::first() && !qEnvironmentVariableIsEmpty("TARVEL_REAL_TIME")) {
            QTest::newRow("real time: single-phase 0x19 rev 0x31, serial number typed")
                << pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x31"), 230.0, -60.0) << m << 1000002u
                << 1000002 << true << QString() << QStringLiteral("{}");
        }
    }
    void whole_calibration() {
        QFETCH(QByteArray, bench);
        QFETCH(QString, muc_name);
        QFETCH(uint, modem);
        QFETCH(int, serial);
        QFETCH(bool, real_time);
        QFETCH(QString, case_name);
        QFETCH(QString, dialect);
        calib_station st;
        st.real_time = real_time;
        QVERIFY(st.start_bench_object(bench, kStepsSeed, {}, real_time ? calib_params() : steps_params()));
        // The operator types the number from the label into the dialog that the start shows, and
        // confirms it with Enter when the last step asks.
        QPointer<QInputDialog> typed_into;
        bool typed = false;
        const auto type = [&] {
            auto* dialog = st.calib->findChild<QInputDialog*>();
            if (serial >= 0 && dialog && dialog->isVisible() && dialog != typed_into) {
                typed_into = dialog;
                typed = true;
                QTest::keyClicks(dialog->findChild<QSpinBox*>(), QString::number(serial));
            }
        };
        // The calibration may reach the last step before the typist has looked.
        st.watcher.on_dialog = [&](QDialog* d) {
            type();
            QTest::keyClick(d, Qt::Key_Return);
        };
        QTimer typist;
        QObject::connect(&typist, &QTimer::timeout, type);
        typist.start(20);
        const int actions_before = st.server->store().actions(modem).size();
        // Every meter of the bench answers in the row's dialect.
        meter_dialect wanted;
        QString error;
        QVERIFY(meter_dialect::read(QJsonDocument::fromJson(dialect.toUtf8()).object(), &wanted,
                                    QStringLiteral("dialect"), &error));
        for (int i = 0; i < st.bench->count(); ++i) {
            QCOMPARE(st.bench->meter(i)->dialect().write_ack, wanted.write_ack);
            QCOMPARE(st.bench->meter(i)->dialect().answers_unawaited, wanted.answers_unawaited);
            QCOMPARE(st.bench->meter(i)->dialect().unsolicited_identity, wanted.unsolicited_identity);
        }
        st.link->click_pushButton();
        const QString done = QStringLiteral("_____!!!_____ Калибровка завершена _____!!!_____");
        STATION_TRY_VERIFY2(texts_only(st.view_lines()).contains(done),
                            qPrintable(st.view_lines().join('\n')), 120000);
        STATION_TRY_COMPARE(st.calib->current_step(), 0, 10000);
        const QStringList texts = texts_only(st.view_lines());
        QCOMPARE(texts.mid(texts.size() - 2),
                 (QStringList{done, QStringLiteral("_____!!!_____ Стоп _____!!!_____")}));
        // The calibration is recorded with status 4 and the meter's final record as comment.
        const QJsonArray actions = st.server->store().actions(modem);
        QCOMPARE(actions.size(), actions_before + 1);
        const QJsonObject recorded = actions.last().toObject();
        QCOMPARE(recorded.value(QStringLiteral("status_id")).toInt(), 4);
        const QByteArray record = st.bench->find(muc_name)->calibration_record().toHex().toUpper();
        QCOMPARE(recorded.value(QStringLiteral("comment")).toString(), QString::fromLatin1(record));
        QVERIFY(st.watcher.boxes.isEmpty());
        QCOMPARE(typed, serial >= 0);
        // The same lines as the bench's own dialect gave the case, in the view and on the server. The two
        // meters' lines may interleave otherwise, and the search may name a meter it found twice, under
        // either number.
        QVERIFY(wait_until([&st] { return st.outbox->pending() == 0; }, 15000));
        QStringList shown = texts_only(st.view_lines());
        QStringList server = st.server_lines();
        for (QStringList* l : {&shown, &server}) {
            // The number a found meter is logged under depends on which of the two ptys the search
            // heard first.
            static const QRegularExpression found(QStringLiteral("^\\d+ (Счетчик найден )"));
            l->replaceInStrings(found, QStringLiteral("* \\1"));
            l->sort();
            l->removeDuplicates();
        }
        if (!case_name.isEmpty()) {
            if (!seen.contains(case_name)) {
                seen.insert(case_name, {shown, server});
            } else {
                QCOMPARE(shown, seen.value(case_name).first);
                QCOMPARE(server, seen.value(case_name).second);
            }
        }
    }

private:
    // The view's texts and the server's lines of each case, as its first (echo) row gave them.
    QMap<QString, QPair<QStringList, QStringList>> seen;
};

QTEST_MAIN(tst_calib_whole)

#include "tst_calib_whole.moc"
