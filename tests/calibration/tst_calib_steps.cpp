/*
 * Runs a calibration on the virtual bench for a table of meter families and compares what the
 * view, the meter and the server saw. A row gives the bench meters as JSON, the load, the expected
 * first record write, the lines of the first correcting pass and the step at which the run is
 * held. The test starts the station, sets the load, places the hold and only then clicks the
 * button, so the results are read while the sequence rests. Row names are data too: some
 * expectations are derived from their text.
 */
#include <QInputDialog>
#include <QPointer>
#include <QTest>

#include "calib_steps_fixture.h"
#include "meter/meter_commands.h"
#include "table_share.h"

using namespace station_test;

namespace {

// What the initial calibration is expected to write: a fixed record, a rewrite of the meter's own
// record with a constant ("w" and "var" as little-endian hexadecimal), or nothing.
QByteArray fixed(const char* record) {
    // Spaces are stripped so that the record can equal the logged commands, which are unspaced
    // hexadecimal.
    return QByteArray(record).replace(' ', "");
}
// Not hexadecimal, so it can never equal a real command; initial_write() returns the same value,
// which lets one plain comparison cover both cases.
const QByteArray kNothing = "nothing";
QByteArray rewrite_with(const char* k_hex) {
    // calibrated() cuts this prefix off by its length, eight characters with the space, so the two
    // must change together.
    return QByteArray("rewrite ") + k_hex;
}

// The first full record write the meter received, or "nothing".
QByteArray initial_write(const QByteArrayList& commands) {
    for (const QByteArray& c : commands) {
        // The first EF0A07 begins the measuring; a record written after it belongs to a later pass
        // and must not count as the initial one.
        if (c.startsWith("EF0A07")) {
            break;
        }
        // A bare EF09, four characters long, reads the record; only a longer command carries data
        // to write.
        if (c.startsWith("EF09") && c.size() > 4) {
            return c;
        }
    }
    return kNothing;
}

}  // namespace

// Steps 2 to 6 end to end on the virtual bench: start, reference check, initial calibration, the
// measuring and the correction passes until the metrology is in order, for every family.
class tst_calib_steps : public QObject {
    Q_OBJECT

private slots:
    void calibrated_data() {
        namespace rec = meter_commands::records;
        QTest::addColumn<QByteArray>("meters");
        QTest::addColumn<double>("volts");
        QTest::addColumn<double>("phi");
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<QStringList>("corrections");  // corrected in the first pass
        // 8 for a meter calibrated alone, 7 for one with a reference meter; calibrated() also uses
        // it to decide whether the lines about the reference are expected.
        QTest::addColumn<int>("next_step");
        const auto muc = [](const char* hw, const char* rev) {
            return QStringLiteral(R"({"name": "muc", "hardware": "%1", "revision": "%2", "modem": 1000002,
                                      "software": "6.07"})")
                .arg(QLatin1String(hw), QLatin1String(rev));
        };
        const auto ref = [](const char* hw, const char* rev, int modem) {
            return QStringLiteral(R"({"name": "etalon", "reference": true, "hardware": "%1", "revision": "%2",
                                      "modem": %3, "software": "6.07"})")
                .arg(QLatin1String(hw), QLatin1String(rev))
                .arg(modem);
        };
        // The order is kept in the JSON array: a reference meter comes before muc, while in the
        // self rows muc comes first and the silent entry second.
        const auto pair = [](const QString& a, const QString& b) {
            return QStringLiteral("[%1, %2]").arg(a, b).toUtf8();
        };
        const QString silent = QLatin1String(kSilentPort2);
        table_share rows;
        // take() is asked once for each row, in table order, and the row is added only if it
        // agrees, so a single binary may hold just a part of the table.
        if (rows.take()) {
            QTest::newRow("self 0x32") << pair(muc("0x32", "0x40"), silent) << 230.0 << 0.0 << kNothing
                                       << QStringList{"delta PA", "delta UA", "delta IA"} << 8;
        }
        if (rows.take()) {
            QTest::newRow("self 0x33, 60 V") << pair(muc("0x33", "0x40"), silent) << 60.0 << 0.0 << kNothing
                                             << QStringList{"delta PA", "delta UA", "delta IA"} << 8;
        }
        // Only the revision differs from the row before, yet the record is rewritten and delta PA
        // is no longer expected. The constant reads 9D EF 1B 00 from the lowest byte up, which is
        // 0x001BEF9D or 1830813.
        if (rows.take()) {
            QTest::newRow("self 0x33, 60 V, rev 0x30")
                << pair(muc("0x33", "0x30"), silent) << 60.0 << 0.0 << rewrite_with("9DEF1B00")
                << QStringList{"delta UA", "delta IA"} << 8;
        }
        if (rows.take()) {
            QTest::newRow("self 0x36") << pair(muc("0x36", "0x40"), silent) << 230.0 << 0.0 << kNothing
                                       << QStringList{"delta UA", "delta IA"} << 8;
        }
        if (rows.take()) {
            QTest::newRow("three 0x34 rev 0x40")
                << pair(ref("0x31", "0x40", 1000004), muc("0x34", "0x40")) << 230.0 << -60.0
                << fixed(rec::three_phase_rev_40) << QStringList{"delta QA", "delta UA", "delta IA"} << 7;
        }
        if (rows.take()) {
            QTest::newRow("three 0x39 rev 0x30")
                << pair(ref("0x31", "0x40", 1000004), muc("0x39", "0x30")) << 230.0 << -60.0
                << rewrite_with("6CE71B00") << QStringList{"delta UA", "delta IA"} << 7;
        }
        if (rows.take()) {
            QTest::newRow("single 0x10")
                << pair(ref("0x10", "0x20", 1000001), muc("0x10", "0x20")) << 230.0 << -60.0
                << fixed(rec::single_phase_3) << QStringList{"delta UA", "delta IA"} << 7;
        }
        if (rows.take()) {
            QTest::newRow("single 0x11")
                << pair(ref("0x10", "0x20", 1000001), muc("0x11", "0x20")) << 230.0 << -60.0
                << fixed(rec::single_phase_3) << QStringList{"delta UA", "delta IA", "delta IB"} << 7;
        }
        // Reactive errors beyond those the bench gives by default, so that QA and QB need correcting.
        const QString muc_13 =
            muc("0x13", "0x40")
                .replace(QLatin1String("\"software\""),
                         QLatin1String(
                             R"("errors": {"u": 0.012, "i": -0.018, "p": 0.008, "q": 0.03}, "software")"));
        if (rows.take()) {
            QTest::newRow("single 0x13")
                << pair(ref("0x11", "0x20", 1000011), muc_13) << 230.0 << -60.0 << fixed(rec::single_phase_1)
                << QStringList{"delta QA", "delta QB", "delta UA", "delta IA", "delta IB"} << 7;
        }
        if (rows.take()) {
            QTest::newRow("single 0x19 rev 0x31")
                << pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x31")) << 230.0 << -60.0
                << fixed(rec::single_phase_1)
                << QStringList{"эталон QA", "счетчик QB", "delta UA", "delta IA", "delta IB"} << 7;
        }
        if (rows.take()) {
            QTest::newRow("single 0x19 rev 0x32")
                << pair(ref("0x11", "0x20", 1000011), muc("0x19", "0x32")) << 230.0 << -60.0
                << fixed(rec::single_phase_2) << QStringList{"delta UA", "delta IA", "delta IB"} << 7;
        }
    }
    void calibrated() {
        QFETCH(QByteArray, meters);
        QFETCH(double, volts);
        QFETCH(double, phi);
        QFETCH(QByteArray, initial);
        QFETCH(QStringList, corrections);
        QFETCH(int, next_step);
        calib_station st;
        QVERIFY(st.start(meters, kStepsSeed, {}, steps_params()));
        // The current is 5.0 in every row; only voltage and angle vary. The load must be in place
        // before the click, since the measuring follows without another pause.
        set_load(*st.bench, volts, 5.0, phi);
        // The later steps would go on at once: look at the station as the metrology left it.
        st.hold_at(next_step);
        st.link->click_pushButton();
        STATION_TRY_VERIFY(st.requested_steps.contains(next_step), 120000);
        // The next step has been requested but is held, so the sequence still reports step 6.
        QCOMPARE(st.calib->current_step(), 6);

        const bool self = next_step == 8;
        const QStringList texts = texts_only(st.view_lines());
        QStringList wanted{"Калибровка начата"};
        if (!self) {
            wanted << "Загрузка калибровок эталона"
                   << "Калибровки эталона в норме";
        }
        wanted << "Установка начальных калибровок счетчика"
               << "Параметры модуля неактивны."
               << "Получение напряжений и токов"
               << "Анализ значений и коррекция калибровок";
        wanted << corrections;
        // Measuring and analysis are listed a second time because the first pass only corrects;
        // the second measures the corrected meter and must find it in order.
        wanted << "Получение напряжений и токов"
               << "Анализ значений и коррекция калибровок"
               << "Метрология в норме";
        QVERIFY2(in_order(texts, wanted), qPrintable(texts.join(QLatin1Char('\n'))));
        // The final record, as the meter now holds it, is the last line.
        const QByteArray record =
            st.bench->find(QStringLiteral("muc"))->calibration_record().toHex().toUpper();
        QCOMPARE(texts.last(), QString::fromLatin1(record));
        QVERIFY(!texts.contains(QStringLiteral("Стоп"), Qt::CaseSensitive));

        const QByteArrayList commands = st.commands_of(QStringLiteral("muc"));
        const QByteArray written = initial_write(commands);
        if (initial.startsWith("rewrite ")) {
            const QByteArray k = initial.mid(8);
            // The write is 140 characters: four for the command EF09 and 136 for a record of 68
            // bytes. Character 18 of the record is its byte 9, where the four-byte constant must
            // stand twice in a row, for example 9DEF1B009DEF1B00. The rest of the record is not
            // compared. The length is tested first, so "nothing" fails there.
            QVERIFY2(written.size() == 4 + 34 * 4 && written.mid(4 + 18, 16) == k + k, written.constData());
        } else {
            QCOMPARE(written, initial);
        }
        // Zero-gain mode and the unlock for this software; corrections went out as EF1F commands.
        QVERIFY(commands.contains("EF4901"));
        QVERIFY(commands.contains(QByteArray(meter_commands::unlock) + meter_commands::default_unlock_key));
        // One correction command is enough here; which values were corrected is already checked
        // through the lines of the view.
        QVERIFY(std::any_of(commands.begin(), commands.end(),
                            [](const QByteArray& c) { return c.startsWith("EF1F"); }));
        // The downlink reached the meter through the server.
        QVERIFY(st.bench->find(QStringLiteral("muc"))->last_downlink_time() != 0);
        // The expectation comes from the row's name, so a new single-phase row must begin with
        // "single" and no other row may.
        QCOMPARE(st.seq->single_phase(), QByteArray(QTest::currentDataTag()).startsWith("single"));

        // The serial number is asked for meters of hardware code 0x19 only, and left open for the finish.
        QInputDialog* dialog = st.calib->serial_number_dialog();
        // Comparing with a QByteArray compares the text of the tag, not its address. Renaming
        // either 0x19 row means changing it here as well.
        QCOMPARE(dialog != nullptr, QTest::currentDataTag() == QByteArray("single 0x19 rev 0x31") ||
                                        QTest::currentDataTag() == QByteArray("single 0x19 rev 0x32"));
        if (dialog) {
            QVERIFY(dialog->isVisible());
            // Not modal, so the operator can type the number while the calibration goes on.
            QVERIFY(!dialog->isModal());
            QCOMPARE(dialog->inputMode(), QInputDialog::IntInput);
            QCOMPARE(dialog->intMaximum(), 2147483647);
            // The dialog is not accepted: the sequence must report the value while the dialog is
            // still open.
            dialog->setIntValue(123456);
            QVERIFY(st.seq->serial_dialog_open());
            QCOMPARE(st.seq->serial_number(), 123456);
        }
        QString diff;
        QVERIFY2(log_agrees_with_server(st, &diff), qPrintable(diff));
        QVERIFY(st.watcher.boxes.isEmpty());

        // The stop releases the dialog.
        if (dialog) {
            // A QPointer turns null when its object is destroyed, so the wait below proves that
            // the dialog was deleted and not merely hidden. The raw pointer must not be used after
            // the stop.
            const QPointer<QInputDialog> kept(dialog);
            emit st.link->signal_disconnect();
            STATION_TRY_VERIFY(!kept, 5000);
            QVERIFY(!st.calib->serial_number_dialog());
            QVERIFY(!st.seq->serial_dialog_open());
            // The 123456 typed above must not outlive the stop.
            QCOMPARE(st.seq->serial_number(), 0);
        }
    }
};

// The dialog is a widget and needs a QApplication, which this macro creates when the test is built
// with Qt Widgets.
QTEST_MAIN(tst_calib_steps)
#include "tst_calib_steps.moc"
