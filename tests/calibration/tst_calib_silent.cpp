#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../app/bench_dialects.h"
#include "calib_steps_fixture.h"
#include "table_share.h"

using namespace station_test;

namespace {

const QString kStop = QStringLiteral("0 _____!!!_____ Стоп _____!!!_____");
const QString kDone = QStringLiteral("_____!!!_____ Калибровка завершена _____!!!_____");
const QString kLost = QStringLiteral("Связь со счетчиком потеряна");

// Trace lines written while one is installed, passed on to the handler before it.
QStringList traced;
QtMessageHandler passed_on = nullptr;
void trace_tap(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    traced << msg;
    if (passed_on) {
        passed_on(type, context, msg);
    }
}

// A single-phase pair that calibrates to the end when nothing fails.
QByteArray good_pair(const QByteArray& muc_extra = QByteArray(), const QByteArray& ref_extra = QByteArray()) {
    return R"({"load": {"voltage": 230.0, "current": 5.0, "phi": -60.0}, "meters": [
        {"name": "etalon", "reference": true, "hardware": "0x10", "revision": "0x20", "modem": 1000001,
         "software": "6.07")" +
           ref_extra + R"(},
        {"name": "muc", "hardware": "0x10", "revision": "0x20", "modem": 1000002, "software": "6.07",
         "stations": [{"f_offset": 150, "aver_rssi": -58.0, "aver_dl_rssi": -71.0}])" +
           muc_extra + "}]}";
}

// Whole calibrations on the virtual bench where a meter stops answering; `from` is a log line of the
// station (the meter falls silent as it is shown, before the step's next command) or a command, in upper-case
// hexadecimal (silent once that command was answered).
struct silent_run {
    calib_station st;
    qint64 silent_at = -1;
    // Lines of the view when it fell silent.
    int view_at = 0;

    bool start(const QString& meter, const QString& from, const calib_params& p,
               const QByteArray& bench = good_pair()) {
        if (!st.start_bench_object(bench, kStepsSeed, {}, p)) {
            return false;
        }
        const auto fall_silent = [this, meter] {
            if (silent_at < 0) {
                silent_at = st.clock.now_ms();
                view_at = int(st.view_lines().size());
                st.bench->find(meter)->faults().set(meter_fault::no_answer, true);
            }
        };
        QObject::connect(st.seq, &calib_sequence::signal_log, st.seq,
                         [from, fall_silent](const station_log_line& l) {
                             if (l.server_text() == from) {
                                 fall_silent();
                             }
                         });
        QObject::connect(
            st.bench.get(), &meter_bench::signal_exchange,
            [meter, from, fall_silent](const QString& name, const QByteArray& command,
                                       const QByteArray& reply) {
                if (name == meter && !reply.isEmpty() && command.toHex().toUpper() == from.toLatin1()) {
                    fall_silent();
                }
            });
        return true;
    }
};

}  // namespace

// A meter that answers none of the attempts of a command it must answer is lost wherever the
// calibration is: the view says so under that meter's number, the calibration stops within the attempts
// of that one command, nothing after it is shown as passed and nothing is recorded.
class tst_calib_silent : public QObject {
    Q_OBJECT

private slots:
    void meter_falls_silent_data() {
        QTest::addColumn<QString>("meter");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QStringList>("not_shown");  // texts that a silent meter must not bring about
        const QStringList none;
        table_share rows;
        const auto row = [&rows](const char* name, const char* meter, const char* from,
                                 const QStringList& not_shown) {
            if (rows.take()) {
                QTest::newRow(name) << QString::fromLatin1(meter) << QString::fromUtf8(from) << not_shown;
            }
        };
        row("start: zero-gain mode", "muc", "Перевод в режим нулевого усиления", {"Калибровка начата"});
        row("reference record read", "etalon", "Загрузка калибровок эталона", {"Калибровки эталона в норме"});
        row("initial calibration", "muc", "Установка начальных калибровок счетчика",
            {"Получение напряжений и токов"});
        row("measuring", "muc", "Получение напряжений и токов", {"Анализ значений и коррекция калибровок"});
        row("measuring: the reference meter", "etalon", "Получение напряжений и токов",
            {"Анализ значений и коррекция калибровок"});
        row("corrections", "muc", "Анализ значений и коррекция калибровок",
            {"нет напряжения фазы А счетчика", "Метрология в норме"});
        row("final record read", "muc", "Метрология в норме", {"Тест реле"});
        row("relay test", "muc", "Тест реле", {"Реле в норме", "Анализ данных на сервере"});
        row("radio check", "muc", "Анализ данных на сервере", {"Завершающие установки"});
        row("final settings: pulse output", "muc", "Завершающие установки",
            {"Перевод в режим нормального усиления", kDone});
        row("final settings: mode after the clock year", "muc", "EDE014021207EA",
            {"Перевод в режим нормального усиления", kDone});
        row("final settings: normal gain", "muc", "Перевод в режим нормального усиления", {kDone});
    }
    void meter_falls_silent() {
        QFETCH(QString, meter);
        QFETCH(QString, from);
        QFETCH(QStringList, not_shown);
        const calib_params p = steps_params();
        silent_run run;
        QVERIFY(run.start(meter, from, p));
        const quint32 modem = meter == QLatin1String("muc") ? 1000002u : 1000001u;
        const int actions_before = run.st.server->store().actions(1000002).size();
        traced.clear();
        passed_on = qInstallMessageHandler(trace_tap);
        run.st.link->click_pushButton();
        STATION_TRY_VERIFY2(run.st.calib->current_step() == 0 && run.silent_at >= 0,
                            qPrintable(run.st.view_lines().join('\n')), 120000);
        qInstallMessageHandler(passed_on);
        const qint64 stopped_at = run.st.clock.now_ms();
        const QStringList lines = run.st.view_lines();
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("%1 %2").arg(modem).arg(kLost), kStop}));
        for (const QString& text : not_shown) {
            QVERIFY2(!texts_only(lines).contains(text), qPrintable(text));
        }
        // Nothing passes once it is silent.
        QStringList after = texts_only(lines.mid(run.view_at));
        after.removeAll(from);
        QVERIFY2(!after.join('\n').contains(QStringLiteral("в норме")), qPrintable(after.join('\n')));
        // The attempts of one command (the relay is read with its own time-out), not minutes of them.
        const qint64 bound = p.meter_attempts * qint64(std::max(p.command_ms, p.relay_ms)) +
                             (p.meter_attempts - 1) * p.meter_retry_pause_ms + 1000;
        QVERIFY2(
            stopped_at - run.silent_at <= bound,
            qPrintable(QStringLiteral("%1 ms after the meter fell silent").arg(stopped_at - run.silent_at)));
        // Nothing recorded; the server has the reason under the meter under calibration, and no log of
        // the reference meter.
        QCOMPARE(run.st.server->store().actions(1000002).size(), actions_before);
        QVERIFY(wait_until([&run] { return run.st.outbox->pending() == 0; }, 15000));
        const QStringList server = run.st.server_lines();
        QCOMPARE(server.contains(QStringLiteral("1000002 ") + kLost), modem == 1000002u);
        QVERIFY(!server.contains(QStringLiteral("1000001 ") + kLost));
        // The trace has the reason under the silent meter's number, whether the server has it or not.
        const QString reason = QStringLiteral("%1 \"%2\"").arg(modem).arg(kLost);
        QVERIFY2(!traced.filter(reason).isEmpty(), qPrintable(traced.filter(kLost).join('\n')));
        QVERIFY(run.st.watcher.boxes.isEmpty());
    }

    // A port that cannot be opened is named in the view; port 1 then starts nothing, and with port 2
    // missing the meter on port 1 is calibrated alone without a probe into the port that is not there.
    void port_not_opened_data() {
        QTest::addColumn<int>("port");
        QTest::newRow("port 1") << 1;
        QTest::newRow("port 2") << 2;
    }
    void port_not_opened() {
        QFETCH(int, port);
        QTemporaryFile not_a_tty;
        QVERIFY(not_a_tty.open());
        const QString path = not_a_tty.fileName();
        calib_station st;
        const QByteArray bench = R"({"load": {"voltage": 230.0, "current": 5.0, "phi": 0.0}, "meters": [
            {"name": "muc", "hardware": "0x36", "revision": "0x40", "modem": 1000002, "software": "6.07",
             "stations": [{"f_offset": 150, "aver_rssi": -58.0, "aver_dl_rssi": -71.0}]},
            {"name": "other", "hardware": "0x10", "modem": 1000009}]})";
        // The settings as the operator left them: the port is there, but it is no serial port.
        st.edit_settings = [&](QVariantMap& s) {
            s.insert(QStringLiteral("serial_%1").arg(port), path);
            QVariantList extra = s.value(QStringLiteral("extra_ports")).toList();
            extra << path;
            s.insert(QStringLiteral("extra_ports"), extra);
        };
        QVERIFY(st.start_bench_object(bench, kStepsSeed, {}, steps_params()));
        QSignalSpy sent_1(st.calib->device_1(), &device_calib::signal_vudodiv5_to_device);
        QSignalSpy sent_2(st.calib->device_2(), &device_calib::signal_vudodiv5_to_device);
        st.link->click_pushButton();
        // With the system's reason: a plain file is not a terminal.
        const QString named = QStringLiteral("0 Не удалось открыть порт ") + path + QStringLiteral(": ") +
                              QString::fromLocal8Bit(strerror(ENOTTY));
        STATION_TRY_VERIFY2(st.view_lines().contains(named), qPrintable(st.view_lines().join('\n')), 10000);
        if (port == 1) {
            pass_ms(500);
            QCOMPARE(st.view_lines(), QStringList{named});
            QCOMPARE(sent_1.count(), 0);
        } else {
            STATION_TRY_VERIFY2(texts_only(st.view_lines()).contains(kDone),
                                qPrintable(st.view_lines().join('\n')), 120000);
        }
        QCOMPARE(sent_2.count(), 0);
        // The view only: the server keeps logs of meters, not of the station's ports.
        QVERIFY(wait_until([&st] { return st.outbox->pending() == 0; }, 15000));
        QVERIFY(!st.server_lines().join('\n').contains(path));
    }

    // A slow meter, on the real clock with the station's own time-outs (ctest label "long", selected by
    // TARVEL_REAL_TIME): the replies to the mode reads of the preparation (1 s time-out) keep coming
    // while later commands wait. None is taken for another command's: at 3.5 s the calibration runs to its
    // end as with a quick meter; at 5.5 s, later than the 5 s time-out, the meter answers nothing in time and
    // is lost, nothing passed.
    // The same in the dialects whose answers change what a slow meter's late replies look like: write
    // acknowledgements without an address, frames sent unasked between them, a relay switch left
    // unanswered (ctest runs each row on its own).
    void slow_meter_data() {
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<bool>("completes");
        QTest::addColumn<QString>("dialect");
        for (const bench_dialect& d : bench_dialects()) {
            const QString name = QString::fromLatin1(d.name);
            const QString suffix = name == QLatin1String("echo") ? QString() : QStringLiteral(", ") + name;
            QTest::newRow(qPrintable(QStringLiteral("answers after 3.5 s") + suffix))
                << 3500 << true << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("answers after 5.5 s") + suffix))
                << 5500 << false << QString::fromUtf8(d.json);
        }
    }
    void slow_meter() {
        QFETCH(int, delay_ms);
        QFETCH(bool, completes);
        QFETCH(QString, dialect);
        if (qEnvironmentVariableIsEmpty("TARVEL_REAL_TIME")) {
            QSKIP("minutes of real time: run with TARVEL_REAL_TIME (ctest label long)");
        }
        calib_station st;
        st.real_time = true;
        QVERIFY(st.start_bench_object(
            with_dialect(good_pair(QStringLiteral(R"(, "reply_delay_ms": %1)").arg(delay_ms).toUtf8()),
                         dialect),
            kStepsSeed, {}, calib_params()));
        const int actions_before = st.server->store().actions(1000002).size();
        st.link->click_pushButton();
        STATION_TRY_VERIFY2(st.view_lines().contains(kStop), qPrintable(st.view_lines().join('\n')), 900000);
        const QStringList texts = texts_only(st.view_lines());
        const QByteArrayList sent = st.commands_of(QStringLiteral("muc"));
        QCOMPARE(st.server->store().actions(1000002).size() - actions_before, completes ? 1 : 0);
        if (completes) {
            QCOMPARE(texts.mid(texts.size() - 2),
                     (QStringList{kDone, QStringLiteral("_____!!!_____ Стоп _____!!!_____")}));
            // The relay passed only once it had been opened and closed again.
            QVERIFY(texts.contains(QStringLiteral("Реле в норме")));
            QVERIFY(sent.contains("ED4060030A031102"));
            QVERIFY(!texts.contains(QStringLiteral("DL не прошел. Повторите")));
        } else {
            QCOMPARE(st.view_lines().mid(st.view_lines().size() - 2),
                     (QStringList{QStringLiteral("1000002 ") + kLost, kStop}));
            QVERIFY2(!texts.join('\n').contains(QStringLiteral("в норме")), qPrintable(texts.join('\n')));
            QVERIFY(!texts.contains(QStringLiteral("Калибровка начата")));
        }
        QVERIFY(st.watcher.boxes.isEmpty());
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_calib_silent t;
    // The functions besides the long table run in the first binary of the split only.
    QStringList args = app.arguments();
    if (!table_share::first() && args.size() == 1) {
        args << QStringLiteral("meter_falls_silent");
    }
    return QTest::qExec(&t, args);
}

#include "tst_calib_silent.moc"
