#include <QTemporaryFile>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "otc_station.h"

using namespace station_test;

namespace {

const char* const kPassed = "ОТК пройдено";
const char* const kCancelled = "ОТК прервано";

}  // namespace

// The final-inspection station as main() builds it, where the inspection ends early: each failure with
// its line, its records and whether the port closes, the operator's cancel and a lost port. The server
// is the stand-in.
class tst_otc_station_faults : public QObject {
    Q_OBJECT

private slots:
    void failures_data() {
        QTest::addColumn<QByteArray>("meter");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<qint64>("serial");  // -1: the operator cancels the dialog; -2: the meter's number
        QTest::addColumn<int>("refuse");     // status id the server will not record, -1 none
        QTest::addColumn<bool>("no_load");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("disconnects");
        QTest::addColumn<QStringList>("actions");
        const QStringList none;
        QTest::newRow("not found") << meter_json("0x13", "0.0.6.7", 3456789, R"("faults": ["no_answer"])")
                                   << "" << qint64(-2) << -1 << false << "Не найден" << true << none;
        QTest::newRow("unknown modem") << meter_json("0x13", "0.0.6.7", 777) << "a" << qint64(-2) << -1
                                       << false << "Нет информации по модему" << false << none;
        QTest::newRow("preset reply differs") << meter_json("0x13") << "differs" << qint64(-2) << -1 << false
                                              << "Ошибка при установке настроек" << false << none;
        QTest::newRow("lower-case reply never matches")
            << meter_json("0x13") << "lower" << qint64(-2) << -1 << false << "Ошибка при установке настроек"
            << false << none;
        QTest::newRow("preset record refused") << meter_json("0x13") << "a" << qint64(-2) << 34 << false
                                               << "Ошибка записи на сервер" << false << none;
        QTest::newRow("forbidden, preset still written")
            << meter_json("0x13", "0.0.6.7", 3456790) << "a" << qint64(-2) << -1 << false
            << "ОТК запрещено, см 3456790" << false << QStringList{"34 a"};
        QTest::newRow("relay does not open")
            << meter_json("0x13", "0.0.6.7", 3456789, R"("faults": ["relay_stuck"])") << "" << qint64(-2)
            << -1 << false << "Ошибка отключения реле" << true << none;
        QTest::newRow("current with the relay open")
            << meter_json("0x13", "0.0.6.7", 3456789, R"("faults": ["current_relay_open"])") << ""
            << qint64(-2) << -1 << false << "Наличие тока фазы A при отключенном реле" << true << none;
        QTest::newRow("relay does not close")
            << meter_json("0x13", "0.0.6.7", 3456789, R"("relay": "open", "faults": ["relay_stuck"])") << ""
            << qint64(-2) << -1 << false << "Ошибка включения реле" << true << none;
        QTest::newRow("no current with the relay closed")
            << meter_json("0x13") << "" << qint64(-2) << -1 << true
            << "Отсутствие тока фазы A при включенном реле" << true << none;
        QTest::newRow("serial number cancelled")
            << meter_json("0x10") << "" << qint64(-1) << -1 << false
            << "Номер модема 3456789 не соответсвует серийному номеру 0" << false << none;
        QTest::newRow("serial number wrong")
            << meter_json("0x10") << "" << qint64(3456788) << -1 << false
            << "Номер модема 3456789 не соответсвует серийному номеру 3456788" << false << none;
        // The pass shows and counts only once the server holds it.
        QTest::newRow("pass record refused") << meter_json("0x10") << "" << qint64(-2) << 5 << false
                                             << "Ошибка записи на сервер" << false << none;
    }
    void failures() {
        QFETCH(QByteArray, meter);
        QFETCH(QString, preset);
        QFETCH(qint64, serial);
        QFETCH(int, refuse);
        QFETCH(bool, no_load);
        QFETCH(QString, last);
        QFETCH(bool, disconnects);
        QFETCH(QStringList, actions);
        otc_station st;
        QVERIFY(st.start(meter));
        if (!preset.isEmpty()) {
            st.choose_preset(preset);
        }
        if (no_load) {
            for (auto& phase : st.bench->load().phases) {
                phase.current = 0;
            }
        }
        st.server->store().refuse_status(refuse);
        st.typed_serial = serial == -2 ? st.modem() : serial;
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == last, qPrintable(lines.join('\n')));
        QVERIFY(!lines.contains(QString::fromUtf8(kPassed)));
        QCOMPARE(st.actions(), actions);
        QCOMPARE(st.counter(), QStringLiteral("Проведенено ОТК - 0"));
        QTest::qWait(50);
        QCOMPARE(!st.button->isChecked(), disconnects);
        if (last == QLatin1String("Нет информации по модему")) {
            QCOMPARE(st.commands(), (QByteArrayList{"EF06"}));
        }
        if (last == QLatin1String("Ошибка при установке настроек")) {
            QVERIFY(!st.commands().contains("EF2401"));
        }
    }

    void cancel_data() {
        QTest::addColumn<QByteArray>("meter");
        QTest::addColumn<bool>("module");
        QTest::addColumn<QString>("waiting_for");  // a command sent while the step waits
        QTest::addColumn<QString>("last");
        QTest::newRow("module check")
            << meter_json("0x12", "0.0.6.7", 3456789, R"("faults": ["module_stuck"])") << true << "EF47"
            << "Проверка модуля прервана";
        QTest::newRow("seal wait") << meter_json("0x39") << false << "EF0F04"
                                   << "ОТК прервано";
        QTest::newRow("relay test") << meter_json("0x13") << false << "ED4060030A03"
                                    << "ОТК прервано";
    }
    void cancel() {
        QFETCH(QByteArray, meter);
        QFETCH(bool, module);
        QFETCH(QString, waiting_for);
        QFETCH(QString, last);
        otc_station st;
        QVERIFY(st.start(meter));
        if (module) {
            st.find<QCheckBox>("checkBox_module")->setChecked(true);
            st.find<QLineEdit>("lineEdit_apn")->setText(QStringLiteral("internet"));
        }
        st.typed_serial = st.modem();
        // What the station sends, counted where it leaves the meter object: a command already on its
        // way to the bench when the operator cancels is not one sent after the cancel.
        int station_sends = 0;
        QObject::connect(st.seq->device(), &device_calib::signal_vudodiv5_to_device, st.seq,
                         [&] { ++station_sends; });
        // The cancel reaches the sequence through the event queue, so a reply already queued may still
        // be answered before it; the count is taken in the turn that delivers the cancel, right after
        // the panel's own handler.
        int sent = -1;
        QObject::connect(
            st.link, &widget_connect::signal_disconnect, st.seq, [&] { sent = station_sends; },
            Qt::QueuedConnection);
        st.when([&] { return st.commands().count(waiting_for.toLatin1()) >= 2; },
                [&] { st.press(); });  // the operator's cancel
        QVERIFY(st.run_until_finished(30000));
        QVERIFY(sent >= 0);
        QVERIFY(!st.seq->is_running());
        QTest::qWait(300);
        QCOMPARE(station_sends, sent);
        QCOMPARE(st.view_lines().last(), last);
        QCOMPARE(st.view_lines().count(last), 1);
        QVERIFY(st.actions().isEmpty());
        QVERIFY(!st.panel->serial_dialog() || !st.panel->serial_dialog()->isVisible() ||
                waiting_for != QLatin1String("EF0F04"));
    }

    // The port goes away while the run polls the meter: the run stops as on the operator's cancel,
    // with one line naming the port, and the port is closed.
    void lost_port_stops_the_run() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x39")));
        const QString port_lost = QStringLiteral("Потеряна связь с портом ") + st.bench->pty_path(0);
        int station_sends = 0;
        QObject::connect(st.seq->device(), &device_calib::signal_vudodiv5_to_device, st.seq,
                         [&] { ++station_sends; });
        int sent = -1;
        QObject::connect(
            st.window->station(), &station_core::signal_port_lost, st.seq, [&] { sent = station_sends; },
            Qt::QueuedConnection);
        st.when([&] { return st.commands().count("EF0F04") >= 2; }, [&] { st.bench->stop(); });
        QVERIFY(st.run_until_finished());
        QTRY_VERIFY(sent >= 0);
        QVERIFY(!st.seq->is_running());
        QTest::qWait(300);
        QCOMPARE(station_sends, sent);
        QCOMPARE(st.view_lines().last(), port_lost);
        QCOMPARE(st.view_lines().count(port_lost), 1);
        QVERIFY(!st.view_lines().contains(QString::fromUtf8(kCancelled)));
        QVERIFY(!st.button->isChecked());
    }

    // Port 1 is there but cannot be opened (not a serial port): the view names it, nothing is sent and
    // no inspection runs; the line stays off the server, which keeps logs of meters, not of ports.
    void port_not_opened() {
        QTemporaryFile not_a_tty;
        QVERIFY(not_a_tty.open());
        const QString path = not_a_tty.fileName();
        otc_station st;
        QVERIFY(st.start(
            meter_json("0x13"), QStringLiteral("otc"),
            {{QStringLiteral("serial_1"), path}, {QStringLiteral("extra_ports"), QVariantList{path}}}));
        int station_sends = 0;
        QObject::connect(st.seq->device(), &device_calib::signal_vudodiv5_to_device, st.seq,
                         [&] { ++station_sends; });
        st.press();
        // With the system's reason: a plain file is not a terminal.
        const QString named = QStringLiteral("Не удалось открыть порт ") + path + QStringLiteral(": ") +
                              QString::fromLocal8Bit(strerror(ENOTTY));
        QTRY_VERIFY2(st.view_lines().contains(named), qPrintable(st.view_lines().join('\n')));
        QTest::qWait(300);
        QCOMPARE(st.view_lines(), QStringList{named});
        QCOMPARE(station_sends, 0);
        QVERIFY(!st.seq->is_running());
        QVERIFY(!st.server_lines().join('\n').contains(path));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_otc_station_faults t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_otc_station_faults.moc"
