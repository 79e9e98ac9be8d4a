#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "calib_station.h"

using namespace station_test;

namespace {

const QString kSeed = QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json");

// A revision 0x31 meter that goes silent for good once it is rebooted, and a silent meter on port 2.
const char kDeadAfterReboot[] =
    R"([{"name": "muc", "hardware": "0x36", "revision": "0x31", "modem": 1000006, "software": "6.07",
         "restart_ms": 500, "faults": ["silent_after_reboot"]},
        {"name": "silent", "hardware": "0x13", "modem": 9999999, "faults": ["no_answer"]}])";

int count_of(const QByteArrayList& list, const QByteArray& item) {
    return int(std::count(list.begin(), list.end(), item));
}

// Every wait a tenth or less of the station's own.
calib_params short_params() {
    calib_params p;
    p.mode_read_ms = 100;
    p.meter_retry_pause_ms = 100;
    p.command_ms = 500;
    p.relay_ms = 500;
    return p;
}

}  // namespace

// A meter that never comes back after its reboot: every read waits out its time-outs. The sequence
// runs with short time-outs; one run with the station's own (minutes, ctest label "long") is selected
// by TARVEL_REAL_TIME.
class tst_calib_lost : public QObject {
    Q_OBJECT

private slots:
    void silent_after_reboot_stops_data() {
        QTest::addColumn<bool>("real_time");
        QTest::newRow("short") << false;
        if (!qEnvironmentVariableIsEmpty("TARVEL_REAL_TIME")) {
            QTest::newRow("real_time") << true;
        }
    }
    void silent_after_reboot_stops() {
        QFETCH(bool, real_time);
        const calib_params params = real_time ? calib_params() : short_params();
        calib_station st;
        QVERIFY(st.start(kDeadAfterReboot, kSeed, {}, params));
        st.link->click_pushButton();
        const QString lost = QStringLiteral("1000006 Связь со счетчиком потеряна");
        // 15 reads of three attempts each: 15 × (3 × 1 s + 2 × 1 s pause) with the station's values.
        const int reads_ms = params.mode_reads * (params.meter_attempts * int(params.mode_read_ms) +
                                                  (params.meter_attempts - 1) * params.meter_retry_pause_ms);
        STATION_TRY_VERIFY(st.view_lines().contains(lost), reads_ms + 30000);
        STATION_TRY_COMPARE(st.calib->current_step(), 0, 5000);
        STATION_TRY_VERIFY(!st.button->isChecked(), 5000);
        const QStringList lines = st.view_lines();
        QCOMPARE(lines.mid(lines.indexOf(lost)), (QStringList{lost, "0 _____!!!_____ Стоп _____!!!_____"}));
        const QByteArrayList sent = st.commands_of("muc");
        QCOMPARE(sent.first(), QByteArray("EF825AA5"));
        QCOMPARE(count_of(sent, "ED4060030A04"), 45);
        QCOMPARE(sent.size(), 46);  // nothing is written to a meter that is gone
        for (const auto& e : st.exchanges) {
            if (e.meter == QLatin1String("muc") && e.command != "EF06") {
                QVERIFY(e.reply.isEmpty());
            }
        }
        QVERIFY(st.log_matches_server());
    }

    void stop_during_preparation_is_final() {
        calib_station st;
        QVERIFY(st.start(kDeadAfterReboot, kSeed, {}, short_params()));
        QSignalSpy sent(st.calib->device_1(), &device_calib::signal_vudodiv5_to_device);
        // The operator cancels while the panel waits for the meter's first read after the reboot.
        bool cancelled = false;
        QObject::connect(st.bench.get(), &meter_bench::signal_exchange, st.calib,
                         [&](const QString& meter, const QByteArray& command) {
                             if (cancelled || meter != QLatin1String("muc") ||
                                 command != QByteArray::fromHex("ED4060030A04")) {
                                 return;
                             }
                             cancelled = true;
                             // The button is locked for a while after the connect; let it go at once.
                             if (auto* lock = st.link->findChild<QTimer*>(QStringLiteral("button_lock"))) {
                                 lock->start(0);
                             }
                             QTimer::singleShot(50, st.link, [&] { st.link->click_pushButton(); });
                         });
        int sent_at_stop = -1;
        int lines_at_stop = -1;
        QObject::connect(st.seq, &calib_sequence::signal_disconnect, st.seq, [&] {
            sent_at_stop = sent.size();
            lines_at_stop = st.view_lines().size();
        });
        st.link->click_pushButton();
        STATION_TRY_VERIFY(sent_at_stop >= 0, 60000);
        QCOMPARE(st.calib->current_step(), 0);
        STATION_TRY_VERIFY(!st.button->isChecked(), 5000);

        // The preparation that was waiting gives up at once: no more reads, no line of its own, no
        // second stop. Its remaining reads would have taken a few seconds.
        pass_ms(3000);
        QCOMPARE(sent.size(), sent_at_stop);
        const QStringList lines = st.view_lines();
        QCOMPARE(lines.size(), lines_at_stop);
        QCOMPARE(lines.last(), QStringLiteral("0 _____!!!_____ Стоп _____!!!_____"));
        QCOMPARE(st.log->toPlainText().count(QStringLiteral("Стоп")), 1);
        QVERIFY(!st.log->toPlainText().contains(QStringLiteral("Связь со счетчиком потеряна")));
        QVERIFY(!st.calib->device_1()->is_ready);
        QVERIFY(st.log_matches_server());
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_calib_lost t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_calib_lost.moc"
