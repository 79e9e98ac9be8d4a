#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>

#include "../server/standin_sign_in.h"
#include "calib_steps_fixture.h"
#include "meter/meter_commands.h"
#include "sequence_drive.h"
#include "server/web_nam.h"

using namespace station_test;

namespace {

const char kEtalon10[] =
    R"({"name": "etalon", "reference": true, "hardware": "0x10", "modem": 1000001, "software": "6.07")";
const char kMuc10[] = R"({"name": "muc", "hardware": "0x10", "modem": 1000002, "software": "6.07"})";

QByteArray pair(const QString& a, const QString& b) {
    return QStringLiteral("[%1, %2]").arg(a, b).toUtf8();
}

// The last line shown is the stop line.
bool stopped(const calib_station& st) {
    const QStringList lines = st.view_lines();
    return !lines.isEmpty() && lines.last().endsWith(QStringLiteral("Стоп _____!!!_____"));
}

QString closed(const char* open_object, const QString& more = QString()) {
    return QLatin1String(open_object) + more + QLatin1Char('}');
}

}  // namespace

// What ends or holds steps 2 to 6 on the virtual bench: a pair that does not fit, a reference meter whose
// record differs, a silent reference meter, failed plausibility checks, a gross mismatch, an empty APN,
// a refused downlink and a stop during a correction pass.
class tst_calib_steps_faults : public QObject {
    Q_OBJECT

private slots:
    void pair_does_not_fit() {
        calib_station st;
        QVERIFY(st.start(pair(QStringLiteral(R"({"name": "etalon", "reference": true, "hardware": "0x11",
                                                  "modem": 1000011, "software": "6.07"})"),
                              QStringLiteral(R"({"name": "muc", "hardware": "0x31", "revision": "0x40",
                                                  "modem": 1000002, "software": "6.07"})")),
                         kStepsSeed, {}, steps_params()));
        st.link->click_pushButton();
        STATION_TRY_VERIFY(
            texts_only(st.view_lines()).contains(QStringLiteral("Эталон не соответсвует счетчику")), 30000);
        STATION_TRY_COMPARE(st.calib->current_step(), 1, 5000);
        // Nothing of the calibration reached the meter: no zero-gain mode, no downlink.
        QVERIFY(!st.commands_of(QStringLiteral("muc")).contains("EF4901"));
        QCOMPARE(st.bench->find(QStringLiteral("muc"))->last_downlink_time(), 0u);
        QVERIFY(!texts_only(st.view_lines()).contains(QStringLiteral("Калибровка начата")));
    }

    void reference_record_differs() {
        calib_station st;
        // The reference meter holds another record than the server keeps for it.
        QVERIFY(
            st.start(pair(closed(kEtalon10, QStringLiteral(R"(, "calib_hex": "%1")")
                                                .arg(QLatin1String(meter_commands::records::single_phase_2))),
                          QLatin1String(kMuc10)),
                     kStepsSeed, {}, steps_params()));
        st.link->click_pushButton();
        STATION_TRY_VERIFY(
            texts_only(st.view_lines()).contains(QStringLiteral("Загрузка калибровок эталона")), 30000);
        STATION_TRY_COMPARE(st.calib->current_step(), 1, 5000);
        // The stored record was written back, and the meter now holds it.
        const QByteArray stored = QByteArray(meter_commands::records::single_phase_3);
        QCOMPARE(st.commands_of(QStringLiteral("etalon")).last(), stored);
        QCOMPARE(st.bench->find(QStringLiteral("etalon"))->calibration_record().toHex().toUpper(), stored);
        const QStringList texts = texts_only(st.view_lines());
        QVERIFY(!texts.contains(QStringLiteral("Калибровки эталона в норме")));
        QVERIFY(!texts.contains(QStringLiteral("Установка начальных калибровок счетчика")));
    }

    void silent_reference_stops() {
        calib_station st;
        const calib_params p = steps_params();
        QVERIFY(st.start(pair(closed(kEtalon10), QLatin1String(kMuc10)), kStepsSeed, {}, p));
        // The reference meter falls silent once the start has put the meter into zero-gain mode.
        int reads_after = 0;
        bool silent = false;
        QObject::connect(
            st.bench.get(), &meter_bench::signal_exchange,
            [&](const QString& name, const QByteArray& command, const QByteArray&) {
                if (name == QLatin1String("muc") && command.toHex().toUpper() == "EF4901") {
                    st.bench->find(QStringLiteral("etalon"))->faults().set(meter_fault::no_answer, true);
                    silent = true;
                } else if (silent && name == QLatin1String("etalon") && command.toHex().toUpper() == "EF09") {
                    ++reads_after;
                }
            });
        st.link->click_pushButton();
        STATION_TRY_VERIFY(stopped(st), 60000);
        QCOMPARE(st.calib->current_step(), 0);
        // Bounded by the attempts of one read, and the view says why; the server keeps no log of the
        // reference meter.
        QCOMPARE(reads_after, p.meter_attempts);
        const QStringList lines = st.view_lines();
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("1000001 Связь со счетчиком потеряна"),
                              QStringLiteral("0 _____!!!_____ Стоп _____!!!_____")}));
        QVERIFY(!st.server_lines().join('\n').contains(QStringLiteral("потеряна")));
        QVERIFY(!texts_only(lines).contains(QStringLiteral("Калибровки эталона в норме")));
    }

    void failed_checks_data() {
        QTest::addColumn<int>("failures_before_mend");  // 0: the load is never mended
        QTest::newRow("four in a row stop") << 0;
        QTest::newRow("three, then a pass") << 3;
    }
    void failed_checks() {
        QFETCH(int, failures_before_mend);
        const QString message = QStringLiteral("слишком низкий ток фазы А эталона");
        calib_station st;
        QVERIFY(st.start(pair(closed(kEtalon10), QLatin1String(kMuc10)), kStepsSeed, {}, steps_params()));
        set_load(*st.bench, 230.0, 3.5, -60.0);
        if (failures_before_mend > 0) {
            // The load is mended when the reference meter is read after the last failed check.
            QObject::connect(
                st.calib->sequence(), &calib_sequence::signal_log, [&](const station_log_line& l) {
                    if (l.server_text() == message && st.seq->retry_count() == failures_before_mend - 1) {
                        set_load(*st.bench, 230.0, 5.0, -60.0);
                    }
                });
        }
        st.hold_at(7);
        st.link->click_pushButton();
        if (failures_before_mend > 0) {
            STATION_TRY_VERIFY(st.requested_steps.contains(7), 60000);
        } else {
            STATION_TRY_VERIFY(stopped(st), 60000);
        }
        const QStringList texts = texts_only(st.view_lines());
        if (failures_before_mend == 0) {
            QCOMPARE(texts.count(message), 4);
            QCOMPARE(texts.count(QStringLiteral("Получение напряжений и токов")), 4);
            QVERIFY(texts.last().endsWith(QStringLiteral("Стоп _____!!!_____")));
        } else {
            QCOMPARE(texts.count(message), failures_before_mend);
            QVERIFY(texts.contains(QStringLiteral("Метрология в норме")));
            QCOMPARE(st.seq->retry_count(), 0);
        }
    }

    void gross_mismatch_writes_default_record() {
        calib_station st;
        // The meter's voltage sensor reads 0.43 of the truth: far beyond what a correction may mend.
        QVERIFY(st.start(
            pair(closed(kEtalon10), QStringLiteral(R"({"name": "muc", "hardware": "0x11", "modem": 1000002,
                                                  "software": "6.07", "errors": {"u": -0.57}})")),
            kStepsSeed, {}, steps_params()));
        st.link->click_pushButton();
        const QByteArray record(meter_commands::records::single_phase_4);
        STATION_TRY_VERIFY(st.commands_of(QStringLiteral("muc")).contains(record), 60000);
        // After the record the meter is measured again.
        STATION_TRY_VERIFY(
            texts_only(st.view_lines()).count(QStringLiteral("Получение напряжений и токов")) >= 2, 30000);
        // The operator's cancel, as the connection panel reports it (its button is locked for a while
        // after each click).
        emit st.link->signal_disconnect();
        STATION_TRY_VERIFY(stopped(st), 30000);
        const QByteArrayList commands = st.commands_of(QStringLiteral("muc"));
        const int first_measure = commands.indexOf("EF0A07");
        const int written = commands.indexOf(record);
        QVERIFY(first_measure >= 0 && written > first_measure);
        // The mismatch is not corrected: no correction command at all went out.
        for (const QByteArray& c : commands) {
            QVERIFY(!c.startsWith("EF1F"));
        }
        const QStringList texts = texts_only(st.view_lines());
        QVERIFY(!texts.contains(QStringLiteral("Метрология в норме")));
        QVERIFY(
            std::none_of(texts.begin(), texts.end(), [](const QString& t) { return t.startsWith("delta"); }));
    }

    void module_settings_data() {
        QTest::addColumn<QString>("apn");
        QTest::newRow("empty APN stays") << QString();
        QTest::newRow("2G applied") << QStringLiteral("internet");
    }
    void module_settings() {
        QFETCH(QString, apn);
        calib_station st;
        QVERIFY(st.start(pair(QStringLiteral(R"({"name": "muc", "hardware": "0x36", "modem": 1000002,
                                                  "software": "6.07"})"),
                              QLatin1String(kSilentPort2)),
                         kStepsSeed, {}, steps_params()));
        set_load(*st.bench, 230.0, 5.0, 0.0);
        st.link->findChild<QCheckBox*>(QStringLiteral("checkBox_module"))->setChecked(true);
        st.link->findChild<QComboBox*>(QStringLiteral("comboBox_module"))->setCurrentIndex(0);
        st.link->findChild<QLineEdit*>(QStringLiteral("lineEdit_apn"))->setText(apn);
        st.hold_at(8);
        st.link->click_pushButton();
        if (apn.isEmpty()) {
            const QString line =
                QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено.");
            STATION_TRY_VERIFY(texts_only(st.view_lines()).contains(line), 30000);
            // Nothing more is asked of the meter: the sequence rests in step 4.
            pass_ms(500);
            QCOMPARE(st.calib->current_step(), 4);
            QCOMPARE(texts_only(st.view_lines()).last(), line);
            QVERIFY(!st.commands_of(QStringLiteral("muc")).contains("EF0A07"));
        } else {
            STATION_TRY_VERIFY(st.requested_steps.contains(8), 60000);
            QVERIFY(texts_only(st.view_lines()).contains(QStringLiteral("Настройки модуля 2G применены")));
            QVERIFY(st.commands_of(QStringLiteral("muc")).contains("EF4800000000"));
            // The applied settings are kept in the settings file.
            QCOMPARE(settings_file::read().value(QStringLiteral("module_apn")).toString(), apn);
        }
    }

    void stop_during_correction_pass() {
        calib_station st;
        QVERIFY(st.start(pair(closed(kEtalon10), QLatin1String(kMuc10)), kStepsSeed, {}, steps_params()));
        // The operator disconnects as the first correction reaches the meter.
        int at_stop = -1;
        QObject::connect(
            st.bench.get(), &meter_bench::signal_exchange,
            [&](const QString& name, const QByteArray& command, const QByteArray&) {
                if (at_stop < 0 && name == QLatin1String("muc") && command.startsWith("\xEF\x1F")) {
                    at_stop = 0;
                    // The operator's cancel, as the connection panel reports it.
                    QTimer::singleShot(0, st.link, [&st] { emit st.link->signal_disconnect(); });
                }
            });
        // Counted where the station sends: a command written just before the stop may still be on its way
        // to the virtual meter when the stop is seen, on a slow machine.
        int sent = 0;
        for (device_calib* dev : {st.calib->device_1(), st.calib->device_2()}) {
            QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, dev, [&sent] { ++sent; });
        }
        st.link->click_pushButton();
        STATION_TRY_VERIFY(stopped(st), 60000);
        QVERIFY(at_stop == 0);
        const QStringList lines = st.view_lines();
        const int sent_at_stop = sent;
        pass_ms(1000);
        // The interrupted pass went no further: no measuring, no line, no command after the stop.
        QCOMPARE(st.view_lines(), lines);
        QVERIFY(lines.last().endsWith(QStringLiteral("Стоп _____!!!_____")));
        const QStringList texts = texts_only(lines);
        const int first_delta = texts.indexOf(QRegularExpression(QStringLiteral("^delta .*")));
        QVERIFY(first_delta > 0);
        QVERIFY(!texts.mid(first_delta).contains(QStringLiteral("Получение напряжений и токов")));
        QCOMPARE(sent, sent_at_stop);
        QCOMPARE(st.calib->current_step(), 0);
    }

    // The radio downlink of the start, with the sequence alone: a modem the server knows, and one it
    // refuses.
    void downlink_data() {
        QTest::addColumn<uint>("modem");
        QTest::addColumn<bool>("refused");
        QTest::newRow("known") << 1000002u << false;
        QTest::newRow("refused") << 4242u << true;
    }
    void downlink() {
        QFETCH(uint, modem);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        auto server = start_standin(dir.filePath(QStringLiteral("standin")), kStepsSeed);
        QVERIFY(server);
        web_nam client;
        QString error;
        QVERIFY2(client.configure(sign_in_settings(*server, QStringLiteral("cal")), &error),
                 qPrintable(error));
        QVERIFY(sign_in_without_window(client, QStringLiteral("cal"), QStringLiteral("pw-test")));
        calib_sequence seq(&client);
        calib_params p = steps_params();
        seq.set_params(p);
        QSignalSpy quit(&seq, &calib_sequence::signal_quit);
        QSignalSpy steps(seq.runner(), &step_runner::signal_step_finished);
        seq.setStationId(7);
        seq.start();
        STATION_TRY_COMPARE(seq.current_step(), 1, 5000);
        // A self-calibrated meter of software below 6.03 (no zero-gain command) has identified itself.
        device_calib* dev = seq.device_1();
        identity who = dev->id();
        who.modem = modem;
        who.hw_code = 0x36;
        dev->set_id(who);
        dev->identity_pending = false;
        dev->is_ready = true;
        steps.clear();
        seq.go_to(2);
        if (refused) {
            STATION_TRY_COMPARE(quit.count(), 1, 5000);
            QCOMPARE(quit.first().first().toString(),
                     QStringLiteral("Нет доступа с устройству через zazederidi"));
            QVERIFY(handed_to(steps).isEmpty());
        } else {
            STATION_TRY_COMPARE(handed_to(steps).size(), 1, 5000);
            QVERIFY(quit.isEmpty());
            QCOMPARE(handed_to(steps).first(), 4);
        }
    }
};

QTEST_MAIN(tst_calib_steps_faults)
#include "tst_calib_steps_faults.moc"
