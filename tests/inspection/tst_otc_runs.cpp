#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "../app/bench_dialects.h"
#include "otc_station.h"
#include "sim/meter/meter_dialect.h"

using namespace station_test;

namespace {

const char* const kPassed = "ОТК пройдено";

// A meter of a bench file as the object the station's bench takes: without its link (the demo's path),
// with the faults given, and with the simulator's own delays, which run in real time, shortened.
QByteArray bench_meter(const QString& file, const QString& name, const QStringList& faults) {
    QFile f(QStringLiteral(TARVEL_BENCHES "/") + file);
    if (!f.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    const QJsonArray meters =
        QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("meters")).toArray();
    for (const QJsonValue& v : meters) {
        QJsonObject m = v.toObject();
        if (m.value(QStringLiteral("name")).toString() != name) {
            continue;
        }
        m.remove(QStringLiteral("link"));
        m.insert(QStringLiteral("restart_ms"), 150);
        if (m.contains(QStringLiteral("module"))) {
            QJsonObject module = m.value(QStringLiteral("module")).toObject();
            module.insert(QStringLiteral("configure_ms"), 100);
            m.insert(QStringLiteral("module"), module);
        }
        if (!faults.isEmpty()) {
            m.insert(QStringLiteral("faults"), QJsonArray::fromStringList(faults));
        }
        return QJsonDocument(m).toJson(QJsonDocument::Compact);
    }
    return QByteArray();
}

// The stand-in's seed for a meter of the dialect: the presets expect, of each write they make, the reply
// that meter gives (a reply the bench's own meter would not give stays a mismatch).
QString seed_for(const QString& dialect_json, const QString& folder) {
    meter_dialect d;
    QString error;
    if (!meter_dialect::read(QJsonDocument::fromJson(dialect_json.toUtf8()).object(), &d,
                             QStringLiteral("dialect"), &error)) {
        return QString();
    }
    QFile in(QStringLiteral(TARVEL_OTC_SEEDS "/runs.json"));
    if (!in.open(QIODevice::ReadOnly)) {
        return QString();
    }
    QJsonObject seed = QJsonDocument::fromJson(in.readAll()).object();
    QJsonObject settings = seed.value(QStringLiteral("settings")).toObject();
    QJsonObject presets = settings.value(QStringLiteral("tarvel_calib_dev_settings")).toObject();
    for (auto it = presets.begin(); it != presets.end(); ++it) {
        QJsonArray items = it.value().toArray();
        for (int i = 0; i < items.size(); ++i) {
            QJsonObject item = items[i].toObject();
            const QByteArray req = item.value(QStringLiteral("req_hex")).toString().toLatin1();
            if (!req.isEmpty() && item.value(QStringLiteral("resp_hex")).toString().toLatin1() == req) {
                const QByteArray bytes = QByteArray::fromHex(req);
                item.insert(QStringLiteral("resp_hex"),
                            QString::fromLatin1(d.reply(bytes, bytes).toHex().toUpper()));
            }
            items[i] = item;
        }
        it.value() = items;
    }
    settings.insert(QStringLiteral("tarvel_calib_dev_settings"), presets);
    seed.insert(QStringLiteral("settings"), settings);
    QFile out(folder + QStringLiteral("/runs.json"));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(seed).toJson()) < 0) {
        return QString();
    }
    return out.fileName();
}

}  // namespace

// Whole inspections of the meters of the benches in sim/benches, with the station's own time-outs and
// pauses, on a virtual clock: each family's way through the steps to its end, and the ends the failures
// take. A run with the relay test lasts well over its two settling pauses of the clock's time and a
// fraction of a second of real time.
class tst_otc_runs : public QObject {
    Q_OBJECT

private slots:
    void whole_run_data() {
        QTest::addColumn<QString>("bench");
        QTest::addColumn<QString>("meter");
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<bool>("module");    // module settings on: 2G, the first SIM holder
        QTest::addColumn<qint64>("serial");  // typed; -2: the meter's modem number
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("disconnects");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QStringList>("shown");  // lines shown, in this order
        QTest::addColumn<QByteArray>("pulse");   // the pulse-output command, empty: none sent
        QTest::addColumn<QString>("dialect");    // of the bench meter
        const QStringList none;
        const QString passed = QString::fromUtf8(kPassed);
        const QString relay_ok = QStringLiteral("Реле в норме");
        const QByteArray single = "EF170100C012C012";
        const QByteArray three = "EF170001C012C012";
        // Every case in every dialect of the bench; the echo row keeps the case's plain name.
        for (const bench_dialect& d : bench_dialects()) {
            const QString suffix =
                QLatin1String(d.name) == QLatin1String("echo") ? QString() : QStringLiteral(", ") + d.name;
            QTest::newRow(qPrintable(QStringLiteral("cover seal, relay, blinking events") + suffix))
                << "inspection.json"
                << "meter" << none << "" << false << qint64(-2) << passed << true << QStringList{"5"}
                << QStringList{"Нажмите датчик вскрытия клеммника",
                               "Срабатывание электронной пломбы крышки клеммников",
                               "Срабатывание электронной пломбы крышки клеммников - закрытие",
                               "Тест реле",
                               relay_ok,
                               "Импульсные выходы настроены",
                               "Мигающие события сброшены",
                               passed}
                << three << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("cover seal and module check") + suffix))
                << "inspection.json"
                << "meter" << none << "" << true << qint64(-2) << passed << true
                << QStringList{"0 Тип модуля: 2G SIM800C", "0 Состояние модуля: сконфигурирован online",
                               "0 Режим модуля: Сим карта - деражтель;", "5"}
                << QStringList{relay_ok, "Тест модуля", "Настройки модуля 2G применены",
                               "Режим модуля: Сим карта - деражтель;", passed}
                << three << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("single-phase 0x13, preset") + suffix))
                << "demo.json"
                << "meter" << none << "a" << false << qint64(-2) << passed << true << QStringList{"34 a", "5"}
                << QStringList{"Применение настроек a", "Тариф 1", "Тариф 2", "Тест реле", relay_ok, passed}
                << single << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("single-phase 0x11") + suffix))
                << "demo.json"
                << "etalon" << none << "" << false << qint64(-2) << passed << true << QStringList{"5"}
                << QStringList{"Тест реле", relay_ok, passed} << three << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("three-phase 0x34") + suffix))
                << "demo_three_phase.json"
                << "meter" << none << "" << false << qint64(-2) << passed << true << QStringList{"5"}
                << QStringList{"Тест реле", relay_ok, passed} << three << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("three-phase 0x36 has no relay test") + suffix))
                << "self_calibration.json"
                << "meter" << none << "" << false << qint64(-2) << passed << true << QStringList{"5"}
                << QStringList{"Импульсные выходы настроены", passed} << three << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("forbidden 0x31, preset still written") + suffix))
                << "demo_three_phase.json"
                << "etalon" << none << "a" << false << qint64(-2) << "ОТК запрещено, см 1000004" << false
                << QStringList{"34 a"} << QStringList{"Применение настроек a", "Тариф 2"} << QByteArray()
                << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("not found") + suffix))
                << "demo.json"
                << "etalon" << QStringList{"no_answer"} << "" << false << qint64(-2) << "Не найден" << true
                << none << QStringList() << QByteArray() << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("preset reply differs") + suffix))
                << "demo.json"
                << "meter" << none << "differs" << false << qint64(-2) << "Ошибка при установке настроек"
                << false << none << QStringList{"Тариф 1", "Тариф 3"} << QByteArray()
                << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("relay does not open") + suffix))
                << "demo.json"
                << "meter" << QStringList{"relay_stuck"} << "" << false << qint64(-2)
                << "Ошибка отключения реле" << true << none << QStringList{"Тест реле"} << QByteArray()
                << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("current with the relay open") + suffix))
                << "demo_three_phase.json"
                << "meter" << QStringList{"current_relay_open"} << "" << false << qint64(-2)
                << "Наличие тока фазы A при отключенном реле" << true << none << QStringList{"Тест реле"}
                << QByteArray() << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("serial number wrong") + suffix))
                << "self_calibration.json"
                << "meter" << none << "" << false << qint64(2345677)
                << "Номер модема 2345678 не соответсвует серийному номеру 2345677" << false << none
                << QStringList{"Импульсные выходы настроены"} << QByteArray("EF170001C012C012")
                << QString::fromUtf8(d.json);
        }
    }
    void whole_run() {
        QFETCH(QString, bench);
        QFETCH(QString, meter);
        QFETCH(QStringList, faults);
        QFETCH(QString, preset);
        QFETCH(bool, module);
        QFETCH(qint64, serial);
        QFETCH(QString, last);
        QFETCH(bool, disconnects);
        QFETCH(QStringList, actions);
        QFETCH(QStringList, shown);
        QFETCH(QByteArray, pulse);
        QFETCH(QString, dialect);
        const QByteArray json = with_dialect(bench_meter(bench, meter, faults), dialect);
        QVERIFY(!json.isEmpty());
        QTemporaryDir seeds;
        otc_station st;
        st.seed = seed_for(dialect, seeds.path());
        QVERIFY(!st.seed.isEmpty());
        QVERIFY(st.start(json));
        st.seq->set_params(otc_params());
        if (!preset.isEmpty()) {
            st.choose_preset(preset);
        }
        if (module) {
            st.find<QCheckBox>("checkBox_module")->setChecked(true);
            st.find<QComboBox>("comboBox_module")->setCurrentIndex(0);
            st.find<QComboBox>("comboBox_sim")->setCurrentIndex(0);
            st.find<QLineEdit>("lineEdit_apn")->setText(QStringLiteral("internet"));
        }
        st.typed_serial = serial == -2 ? st.modem() : serial;
        const qint64 from = st.clock.now_ms();
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == last, qPrintable(lines.join('\n')));
        int at = 0;
        for (const QString& l : shown) {
            at = lines.indexOf(l, at);
            QVERIFY2(at >= 0, qPrintable(l));
        }
        QCOMPARE(st.actions(), actions);
        QTest::qWait(50);
        QCOMPARE(!st.button->isChecked(), disconnects);
        const QByteArrayList sent = st.commands();
        for (const QByteArray& c : {QByteArray("EF170100C012C012"), QByteArray("EF170001C012C012")}) {
            QCOMPARE(sent.contains(c), c == pulse);
        }
        // The station's pauses ran on the clock, not shortened.
        if (lines.contains(QStringLiteral("Реле в норме"))) {
            QVERIFY(st.clock.now_ms() - from >= 2 * otc_params().relay_settle_ms);
        }
        // The server's log of the meter ends with the last line (a meter not found has none).
        const QStringList logged = st.server_lines();
        QCOMPARE(logged.isEmpty() ? QString() : logged.last(),
                 st.device()->id().modem != 0 ? last : QString());
        // Line for line what the bench's own dialect gave the case, in the view and on the server. The
        // module configures on the bench's real clock, so the count of the station's polls of it varies:
        // a line repeated counts once.
        QString case_name = QString::fromLatin1(QTest::currentDataTag());
        for (const bench_dialect& d : bench_dialects()) {
            case_name.remove(
                QRegularExpression(QStringLiteral(", ") + QRegularExpression::escape(d.name) + "$"));
        }
        QStringList shown_once = lines;
        QStringList logged_once = logged;
        shown_once.removeDuplicates();
        logged_once.removeDuplicates();
        if (!seen.contains(case_name)) {
            seen.insert(case_name, {shown_once, logged_once});
        } else {
            QCOMPARE(shown_once, seen.value(case_name).first);
            QCOMPARE(logged_once, seen.value(case_name).second);
        }
    }

    // The meter stops answering somewhere in the inspection: from the n-th sending of a command on
    // (or from the start with a fault of the bench). The run ends at that command, after its tries and
    // no later, with the reason in the view and on the server; nothing after it is shown as done, no
    // pass is shown or recorded, and the port is closed.
    void meter_goes_silent_data() {
        QTest::addColumn<QByteArray>("meter");
        QTest::addColumn<QStringList>("faults");    // of the bench, from the start
        QTest::addColumn<QByteArray>("silent_at");  // the first command left unanswered
        QTest::addColumn<int>("nth");               // its n-th sending
        QTest::addColumn<QString>("preset");
        QTest::addColumn<bool>("module");         // module settings on: 2G, the first SIM holder
        QTest::addColumn<QString>("freq");        // display frequency chosen, empty: none
        QTest::addColumn<QStringList>("absent");  // lines that must not be shown
        const QByteArray sealed = bench_meter("inspection.json", "meter", {});
        const QByteArray relay = bench_meter("demo.json", "meter", {});
        const QByteArray no_relay_511 = meter_json("0x12", "0.0.5.11");
        const QStringList none;
        const QString outputs = QStringLiteral("Импульсные выходы настроены");
        const QString blinking = QStringLiteral("Мигающие события сброшены");
        const QString relay_ok = QStringLiteral("Реле в норме");
        QTest::newRow("pulse outputs") << sealed << none << QByteArray("EF170001C012C012") << 1 << "" << false
                                       << "" << QStringList{outputs, blinking};
        QTest::newRow("blinking events reset")
            << sealed << none << QByteArray("EF4D") << 1 << "" << false << "" << QStringList{blinking};
        QTest::newRow("display frequency")
            << no_relay_511 << none << QByteArray("EF44D10000000000") << 1 << "" << false << "448"
            << QStringList{"Настройки частоты дисплея 448 применены"};
        QTest::newRow("silent after the reboot, no relay test")
            << no_relay_511 << QStringList{"silent_after_reboot"} << QByteArray("EF170001C012C012") << 1 << ""
            << false << "" << QStringList{outputs};
        QTest::newRow("silent after the reboot, relay test")
            << relay << QStringList{"silent_after_reboot"} << QByteArray("ED4060030A041107") << 1 << ""
            << false << "" << QStringList{relay_ok, outputs};
        QTest::newRow("preset item") << relay << none << QByteArray("EF2201") << 1 << "a" << false << ""
                                     << QStringList{
                                            "Перезагрузка счетчика, обратите внимание на индикатор поля"};
        QTest::newRow("cover seal poll")
            << sealed << none << QByteArray("EF0F04") << 3 << "" << false << ""
            << QStringList{"Срабатывание электронной пломбы крышки клеммников", "Тест реле"};
        // No reply is not an open relay.
        QTest::newRow("relay state, opening") << relay << none << QByteArray("ED4060030A03") << 1 << ""
                                              << false << "" << QStringList{relay_ok, outputs};
        // No reply is not "no current".
        QTest::newRow("currents, relay open")
            << relay << none << QByteArray("EF0A07") << 1 << "" << false << ""
            << QStringList{"Наличие тока фазы A при отключенном реле", relay_ok};
        QTest::newRow("relay state, closing")
            << relay << none << QByteArray("ED4060030A03") << 2 << "" << false << "" << QStringList{relay_ok};
        QTest::newRow("module mode") << sealed << none << QByteArray("EF4800000000") << 1 << "" << true << ""
                                     << QStringList{"Настройки модуля 2G применены",
                                                    "Режим модуля: Сим карта - деражтель;"};
        QTest::newRow("module check polls")
            << sealed << none << QByteArray("EF47") << 2 << "" << true << ""
            << QStringList{"Режим модуля: Сим карта - деражтель;", "Проверка модуля прервана"};
        // The module's reads and its settings command go unanswered.
        QTest::newRow("module silent from the start")
            << sealed << QStringList{"module_silent"}
            << QByteArray("EF460222") + QByteArray("internet").toHex().toUpper() + "222C22222C222200" << 1
            << "" << true << ""
            << QStringList{"Настройки модуля 2G применены", "Режим модуля: Сим карта - деражтель;"};
    }
    void meter_goes_silent() {
        QFETCH(QByteArray, meter);
        QFETCH(QStringList, faults);
        QFETCH(QByteArray, silent_at);
        QFETCH(int, nth);
        QFETCH(QString, preset);
        QFETCH(bool, module);
        QFETCH(QString, freq);
        QFETCH(QStringList, absent);
        QVERIFY(!meter.isEmpty());
        QJsonObject m = QJsonDocument::fromJson(meter).object();
        if (!faults.isEmpty()) {
            m.insert(QStringLiteral("faults"), QJsonArray::fromStringList(faults));
        }
        otc_station st;
        st.seed = QStringLiteral("runs.json");
        QVERIFY(st.start(QJsonDocument(m).toJson(QJsonDocument::Compact)));
        const otc_params p;
        st.seq->set_params(p);
        if (!preset.isEmpty()) {
            st.choose_preset(preset);
        }
        if (module) {
            st.find<QCheckBox>("checkBox_module")->setChecked(true);
            st.find<QComboBox>("comboBox_module")->setCurrentIndex(0);
            st.find<QComboBox>("comboBox_sim")->setCurrentIndex(0);
            st.find<QLineEdit>("lineEdit_apn")->setText(QStringLiteral("internet"));
        }
        if (!freq.isEmpty()) {
            st.find<QCheckBox>("checkBox_freq")->setChecked(true);
            st.find<QComboBox>("comboBox_freq")->setCurrentText(freq);
        }
        st.typed_serial = st.modem();
        // The silence begins as the command leaves the station, before the meter has it.
        int seen = 0;
        qint64 silent_from = -1;
        QObject::connect(st.device(), &device_calib::signal_vudodiv5_to_device, st.seq,
                         [&](const QByteArray& bytes) {
                             if (silent_from >= 0 || bytes.toHex().toUpper() != silent_at || ++seen < nth) {
                                 return;
                             }
                             silent_from = st.clock.now_ms();
                             st.meter()->faults().set(meter_fault::no_answer, true);
                         });
        QVERIFY(st.inspect(60000));
        const QStringList lines = st.view_lines();
        const QString lost = QStringLiteral("Связь со счетчиком потеряна");
        QVERIFY2(lines.last() == lost, qPrintable(lines.join('\n')));
        QVERIFY(silent_from >= 0);
        // Ended by the tries of that one command (each exchange adds its time on the line).
        const qint64 tries =
            qint64(p.meter_attempts) * p.command_ms + qint64(p.meter_attempts - 1) * p.meter_retry_pause_ms;
        QVERIFY2(st.clock.now_ms() - silent_from <= tries + 1000,
                 qPrintable(QString::number(st.clock.now_ms() - silent_from)));
        QCOMPARE(lines.count(lost), 1);
        for (const QString& l : absent + QStringList{QString::fromUtf8(kPassed)}) {
            QVERIFY2(!lines.contains(l), qPrintable(l));
        }
        QVERIFY(!st.actions().contains(QStringLiteral("5")));
        if (!preset.isEmpty()) {
            QVERIFY(st.actions().isEmpty());
        }
        QCOMPARE(st.server_lines().last(), lost);
        QTest::qWait(50);
        QVERIFY(!st.button->isChecked());
    }

    // A slow meter, on the real clock with the station's own time-outs (ctest label "long", selected by
    // TARVEL_REAL_TIME): the late replies to the identity's attempts come in while later commands wait,
    // and none is taken for another command's. At 3.5 s (the time-out is 5 s) the inspection with its
    // relay test runs to the pass as with a quick meter; at 5.5 s the identity comes in late, but the
    // relay test's first command gets no answer in time in any attempt: lost, nothing passed.
    // The same in the dialects whose answers change what a slow meter's late replies look like (ctest
    // runs each row on its own).
    void slow_meter_data() {
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("dialect");
        for (const bench_dialect& d : bench_dialects()) {
            const QString name = QString::fromLatin1(d.name);
            const QString suffix = name == QLatin1String("echo") ? QString() : QStringLiteral(", ") + name;
            QTest::newRow(qPrintable(QStringLiteral("answers after 3.5 s") + suffix))
                << 3500 << QString::fromUtf8(kPassed) << QString::fromUtf8(d.json);
            QTest::newRow(qPrintable(QStringLiteral("answers after 5.5 s") + suffix))
                << 5500 << "Связь со счетчиком потеряна" << QString::fromUtf8(d.json);
        }
    }
    void slow_meter() {
        QFETCH(int, delay_ms);
        QFETCH(QString, last);
        QFETCH(QString, dialect);
        if (qEnvironmentVariableIsEmpty("TARVEL_REAL_TIME")) {
            QSKIP("a minute of real time: run with TARVEL_REAL_TIME (ctest label long)");
        }
        QJsonObject m =
            QJsonDocument::fromJson(with_dialect(bench_meter("demo.json", "meter", {}), dialect)).object();
        m.insert(QStringLiteral("reply_delay_ms"), delay_ms);
        QTemporaryDir seeds;
        otc_station st;
        st.seed = seed_for(dialect, seeds.path());
        st.real_time = true;
        QVERIFY(st.start(QJsonDocument(m).toJson(QJsonDocument::Compact)));
        st.seq->set_params(otc_params());
        st.typed_serial = st.modem();
        // Identity replies that came in after the meter was identified: late ones, while later
        // commands waited.
        int identities = 0;
        QObject::connect(
            st.device(), &device_calib::signal_vudodiv5_from_device, st.seq,
            [&identities](const QByteArray& reply) { identities += reply.startsWith('\xEE') ? 1 : 0; });
        QVERIFY(st.inspect(300000));
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == last, qPrintable(lines.join('\n')));
        if (last == QString::fromUtf8(kPassed)) {
            QVERIFY(lines.contains(QStringLiteral("Реле в норме")));
            QCOMPARE(st.actions(), QStringList{"5"});
            QVERIFY2(identities > 1, qPrintable(QString::number(identities)));
        } else {
            QVERIFY(!lines.contains(QStringLiteral("Реле в норме")));
            QVERIFY(!lines.contains(QStringLiteral("Импульсные выходы настроены")));
            QVERIFY(st.actions().isEmpty());
        }
    }

private:
    // The view's and the server's lines of each case of whole_run, as its first (echo) row gave them.
    QMap<QString, QPair<QStringList, QStringList>> seen;
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_otc_runs t;
    QStringList args = app.arguments();
#ifdef TARVEL_SLOW_ROWS_ONLY
    // A build for the slow meters' rows only: the other tables run in the main build.
    if (args.size() == 1) {
        args << QStringLiteral("slow_meter");
    }
#endif
    return QTest::qExec(&t, args);
}

#include "tst_otc_runs.moc"
