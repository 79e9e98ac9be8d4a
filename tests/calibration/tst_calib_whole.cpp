#include <QInputDialog>
#include <QPointer>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "calib_steps_fixture.h"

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

QByteArray pair(const QString& a, const QString& b) {
    return QStringLiteral("[%1, %2]").arg(a, b).toUtf8();
}

}  // namespace

// Whole calibrations on the virtual bench, from the connect button to "Калибровка завершена", the record
// on the server and the stop, for each family.
class tst_calib_whole : public QObject {
    Q_OBJECT

private slots:
    void whole_calibration_data() {
        QTest::addColumn<QByteArray>("meters");
        QTest::addColumn<double>("volts");
        QTest::addColumn<double>("phi");
        QTest::addColumn<int>("serial");  // typed into the serial-number dialog; -1: none is shown
        const QString silent = QString::fromLatin1(kSilentPort2);
        QTest::newRow("three-phase 0x34 rev 0x40 with a 0x31 reference")
            << pair(ref("0x31", "0x40", 1000004), muc("0x34", "0x40")) << 230.0 << -60.0 << -1;
        QTest::newRow("three-phase 0x39 rev 0x30 with a 0x31 reference")
            << pair(ref("0x31", "0x40", 1000004), muc("0x39", "0x30")) << 230.0 << -60.0 << -1;
        QTest::newRow("single-phase 0x10")
            << pair(ref("0x10", "0x20", 1000001), muc("0x10", "0x20")) << 230.0 << -60.0 << -1;
        QTest::newRow("single-phase 0x11 with a 0x10 reference")
            << pair(ref("0x10", "0x20", 1000001), muc("0x11", "0x20")) << 230.0 << -60.0 << -1;
        QTest::newRow("single-phase 0x13 with a 0x11 reference")
            << pair(ref("0x11", "0x20", 1000011), muc("0x13", "0x40")) << 230.0 << -60.0 << -1;
        QTest::newRow("single-phase 0x19 rev 0x31, serial number typed")
            << pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x31")) << 230.0 << -60.0 << 1000002;
        QTest::newRow("single-phase 0x19 rev 0x32, serial number typed")
            << pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x32")) << 230.0 << -60.0 << 1000002;
        // Calibrated against nominal values, without a reference meter; port 2 stays silent.
        QTest::newRow("three-phase 0x32 alone") << pair(muc("0x32", "0x40"), silent) << 230.0 << 0.0 << -1;
        QTest::newRow("three-phase 0x33 rev 0x40 alone, 60 V")
            << pair(muc("0x33", "0x40"), silent) << 60.0 << 0.0 << -1;
        QTest::newRow("three-phase 0x33 rev 0x30 alone, 60 V")
            << pair(muc("0x33", "0x30"), silent) << 60.0 << 0.0 << -1;
        QTest::newRow("three-phase 0x36 alone") << pair(muc("0x36", "0x40"), silent) << 230.0 << 0.0 << -1;
    }
    void whole_calibration() {
        QFETCH(QByteArray, meters);
        QFETCH(double, volts);
        QFETCH(double, phi);
        QFETCH(int, serial);
        calib_station st;
        QVERIFY(st.start(meters, kStepsSeed, {}, steps_params()));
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
        set_load(*st.bench, volts, 5.0, phi);
        const int actions_before = st.server->store().actions(1000002).size();
        st.link->click_pushButton();
        const QString done = QStringLiteral("_____!!!_____ Калибровка завершена _____!!!_____");
        QTRY_VERIFY2_WITH_TIMEOUT(texts_only(st.view_lines()).contains(done),
                                  qPrintable(st.view_lines().join('\n')), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(st.calib->current_step(), 0, 10000);
        const QStringList texts = texts_only(st.view_lines());
        QCOMPARE(texts.mid(texts.size() - 2),
                 (QStringList{done, QStringLiteral("_____!!!_____ Стоп _____!!!_____")}));
        // The calibration is recorded with status 4 and the meter's final record as comment.
        const QJsonArray actions = st.server->store().actions(1000002);
        QCOMPARE(actions.size(), actions_before + 1);
        const QJsonObject recorded = actions.last().toObject();
        QCOMPARE(recorded.value(QStringLiteral("status_id")).toInt(), 4);
        const QByteArray record =
            st.bench->find(QStringLiteral("muc"))->calibration_record().toHex().toUpper();
        QCOMPARE(recorded.value(QStringLiteral("comment")).toString(), QString::fromLatin1(record));
        QVERIFY(st.watcher.boxes.isEmpty());
        QCOMPARE(typed, serial >= 0);
    }
};

QTEST_MAIN(tst_calib_whole)

#include "tst_calib_whole.moc"
