#include <QTest>
#include <cstdlib>
#include <ctime>

#include "otc_station.h"

using namespace station_test;

namespace {

// The argument count QApplication holds by reference; the last argument is "otc_skip_rele" and is
// counted only when a test wants it on the command line.
int* g_argc = nullptr;
int g_base_argc = 0;
void skip_argument(bool on) {
    *g_argc = g_base_argc + (on ? 1 : 0);
}

const char* const kPassed = "ОТК пройдено";

}  // namespace

// The final-inspection station as main() builds it: role set-up, the inspection of a virtual meter
// through its pty from the server check to the recorded pass, the presets, the cover seal, the relay by
// family and the versions. The server is the stand-in. The failures and the cancel are in
// tst_otc_station_faults, the module check and the watches in tst_otc_module.
class tst_otc_station : public QObject {
    Q_OBJECT

private slots:
    void init() { skip_argument(false); }

    void role_set_up_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("argument");
        QTest::addColumn<bool>("skip");
        QTest::newRow("otc") << "otc" << false << false;
        QTest::newRow("otc, argument only") << "otc" << true << false;
        QTest::newRow("permission only") << "otc_skip" << false << false;
        QTest::newRow("permission and argument") << "otc_skip" << true << true;
        QTest::newRow("workman and otc") << "both" << false << false;
    }
    void role_set_up() {
        QFETCH(QString, user);
        QFETCH(bool, argument);
        QFETCH(bool, skip);
        skip_argument(argument);
        otc_station st;
        QVERIFY(st.start(meter_json("0x13"), user, {{QStringLiteral("set_settings"), QStringLiteral("b")}}));
        QVERIFY(!st.window->findChild<QWidget*>(QStringLiteral("widget_calib")));
        QCOMPARE(st.panel->skips_relay(), skip);
        QCOMPARE(st.counter(), QStringLiteral("Проведенено ОТК - 0"));
        // The stored choice is restored and reaches the panel through the queued row.
        QTRY_COMPARE(st.seq->preset_name(), QStringLiteral("b"));
        QCOMPARE(st.seq->preset_items().size(), 1);
        auto* box = st.selector->findChild<QComboBox*>(QStringLiteral("comboBox"));
        QCOMPARE(box->count(), 5);
        QStringList names;
        for (int i = 0; i < box->count(); ++i) {
            names << box->itemText(i);
        }
        QCOMPARE(names, (QStringList{"", "a", "b", "differs", "lower"}));
    }

    void unknown_preset_name_selects_nothing() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x13"), QStringLiteral("otc"),
                         {{QStringLiteral("set_settings"), QStringLiteral("gone")}}));
        QTest::qWait(50);
        QCOMPARE(st.selector->findChild<QComboBox*>()->currentIndex(), -1);
        QVERIFY(st.seq->preset_name().isEmpty());
        QVERIFY(st.seq->preset_items().isEmpty());
        QCOMPARE(settings_file::read().value(QStringLiteral("set_settings")).toString(), QString());
        // A later choice is kept in the file, with the rest of it.
        st.choose_preset(QStringLiteral("a"));
        QCOMPARE(settings_file::read().value(QStringLiteral("set_settings")).toString(), QStringLiteral("a"));
        QCOMPARE(settings_file::read().value(QStringLiteral("bs_id")).toString(), QStringLiteral("7"));
    }

    // A meter through every step to the recorded pass: the preset and its record, the reboot, the relay,
    // the pulse outputs, the blinking events, the serial number, the pass record and the counter.
    void full_pass_with_preset() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x13")));
        st.choose_preset(QStringLiteral("a"));
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == QString::fromUtf8(kPassed), qPrintable(lines.join('\n')));
        QCOMPARE(st.actions(), (QStringList{"34 a", "5"}));
        QCOMPARE(st.counter(), QStringLiteral("Проведенено ОТК - 1"));
        QTRY_VERIFY(!st.button->isChecked());
        for (const char* expected :
             {"Применение настроек a", "Тариф 1", "Тариф 2",
              "Перезагрузка счетчика, обратите внимание на индикатор поля", "Тест реле", "Реле в норме",
              "Импульсные выходы настроены", "Мигающие события сброшены"}) {
            QVERIFY2(lines.contains(QString::fromUtf8(expected)), expected);
        }
        QVERIFY(!lines.contains(QStringLiteral("пропуск")));
        const QByteArrayList sent = st.commands();
        QVERIFY(sent.contains("EF2101") && sent.contains("EF2201") && sent.contains("EF825AA5"));
        QVERIFY(sent.contains("EF170100C012C012"));
        QVERIFY(st.meter()->relay_closed());
        // Every line the server holds is a line of the view without its mark-up.
        for (const QString& l : st.server_lines()) {
            QVERIFY2(lines.contains(l), qPrintable(l));
        }
        QVERIFY(st.server_lines().contains(QString::fromUtf8(kPassed)));
    }

    // The meter answers the relay commands sent without a wait; with the pause after them shortened,
    // that answer comes before or during the next read of the relay state, and no later read takes it
    // for its own reply.
    void relay_answers_with_short_pauses_data() {
        QTest::addColumn<int>("retry_ms");
        QTest::newRow("answer before the next read") << 100;
        QTest::newRow("answer during the next read") << 0;
    }
    void relay_answers_with_short_pauses() {
        QFETCH(int, retry_ms);
        otc_station st;
        QVERIFY(st.start(meter_json("0x13")));
        otc_params p = short_otc_params();
        p.relay_retry_ms = retry_ms;
        st.seq->set_params(p);
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == QString::fromUtf8(kPassed), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains(QStringLiteral("Реле в норме")));
        // Each read is answered by its own reply: one relay read after each switch, and one current read
        // each way (none with the relay open, the load's with it closed). The preparation may have been
        // sent again while the meter rebooted.
        const QByteArrayList sent = st.commands();
        const int from = sent.lastIndexOf("ED4060030A041107");
        QVERIFY(from >= 0);
        QCOMPARE(sent.mid(from, 9),
                 (QByteArrayList{"ED4060030A041107", "ED4060030A03", "ED4060030A031102", "ED4060030A03",
                                 "EF0A07", "ED4060030A03", "ED4060030A031101", "ED4060030A03", "EF0A07"}));
        QVERIFY(sent.value(from + 9).startsWith("EF17"));
        QVERIFY(st.meter()->relay_closed());
    }

    void same_meter_twice_counts_once() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x10")));
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        QTRY_VERIFY(!st.button->isChecked());
        QVERIFY(st.inspect());
        QTRY_VERIFY(!st.button->isChecked());
        QCOMPARE(st.view_lines().count(QString::fromUtf8(kPassed)), 2);
        QCOMPARE(st.counter(), QStringLiteral("Проведенено ОТК - 1"));
        QTest::mouseClick(st.find<QPushButton>("pushButton_checked"), Qt::LeftButton);
        QCOMPARE(st.counter(), QStringLiteral("Проведенено ОТК - 0"));
    }

    void seal_data() {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("opened, closed")
            << R"([{"poll": 3, "event": 3}, {"poll": 5, "event": 131}])"
            << QStringList{"Срабатывание электронной пломбы крышки клеммников",
                           "Срабатывание электронной пломбы крышки клеммников - закрытие"};
        QTest::newRow("closed, opened")
            << R"([{"poll": 3, "event": 131}, {"poll": 5, "event": 3}])"
            << QStringList{"Срабатывание электронной пломбы крышки клеммников - закрытие",
                           "Срабатывание электронной пломбы крышки клеммников"};
        QTest::newRow("magnet and case only reported")
            << R"([{"poll": 3, "event": 1}, {"poll": 4, "event": 4}, {"poll": 5, "event": 3},
                  {"poll": 6, "event": 132}, {"poll": 7, "event": 3}, {"poll": 8, "event": 2}, {"poll": 9, "event": 131}])"
            << QStringList{"Магнитное поле - начало",
                           "Срабатывание электронной пломбы корпуса",
                           "Срабатывание электронной пломбы крышки клеммников",
                           "Срабатывание электронной пломбы корпуса - закрытие",
                           "Срабатывание электронной пломбы крышки клеммников",
                           "Магнитное поле - окончание",
                           "Срабатывание электронной пломбы крышки клеммников - закрытие"};
    }
    void seal() {
        QFETCH(QString, events);
        QFETCH(QStringList, shown);
        otc_station st;
        QVERIFY(st.start(
            meter_json("0x39", "0.0.6.7", 3456789, QStringLiteral("\"events_on_poll\": ") + events)));
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == QString::fromUtf8(kPassed), qPrintable(lines.join('\n')));
        const int from = lines.indexOf(QStringLiteral("Нажмите датчик вскрытия клеммника"));
        QVERIFY(from > 0);
        QCOMPARE(lines.mid(from + 1, shown.size()), shown);
        // 0x39 has bit 1 clear: the relay test follows the seal.
        QCOMPARE(lines.at(from + 1 + shown.size()), QStringLiteral("Тест реле"));
    }

    void skip_relay_data() {
        QTest::addColumn<QString>("hardware");
        for (const char* code : {"0x10", "0x12", "0x13", "0x32"}) {
            QTest::newRow(code) << code;
        }
    }
    void skip_relay() {
        QFETCH(QString, hardware);
        skip_argument(true);
        otc_station st;
        QVERIFY(st.start(meter_json(hardware), QStringLiteral("otc_skip")));
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QVERIFY(lines.contains(QStringLiteral("Тест реле - пропущен")));
        QVERIFY(!lines.contains(QStringLiteral("Тест реле")));
        QVERIFY(!st.commands().contains("ED4060030A03"));
        QCOMPARE(lines.last(), QString::fromUtf8(kPassed));
    }

    void relay_by_hardware_data() {
        QTest::addColumn<QString>("hardware");
        QTest::addColumn<bool>("tested");
        QTest::newRow("0x12, bit 1 set") << "0x12" << false;
        QTest::newRow("0x32, bit 1 set") << "0x32" << false;
        QTest::newRow("0x13") << "0x13" << true;
        QTest::newRow("0x10") << "0x10" << true;
    }
    void relay_by_hardware() {
        QFETCH(QString, hardware);
        QFETCH(bool, tested);
        otc_station st;
        QVERIFY(st.start(meter_json(hardware)));
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        QCOMPARE(st.view_lines().contains(QStringLiteral("Тест реле")), tested);
        QCOMPARE(st.view_lines().last(), QString::fromUtf8(kPassed));
    }

    void versions_data() {
        QTest::addColumn<QString>("software");
        QTest::addColumn<bool>("freq");
        QTest::addColumn<bool>("blinking");
        QTest::newRow("5.11") << "0.0.5.11" << true << false;
        QTest::newRow("6.0") << "0.0.6.0" << false << false;
        QTest::newRow("6.07") << "0.0.6.7" << false << true;
    }
    void versions() {
        QFETCH(QString, software);
        QFETCH(bool, freq);
        QFETCH(bool, blinking);
        otc_station st;
        QVERIFY(st.start(meter_json("0x12", software)));
        st.find<QCheckBox>("checkBox_freq")->setChecked(true);
        st.find<QComboBox>("comboBox_freq")->setCurrentText(QStringLiteral("433"));
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QCOMPARE(lines.contains(QStringLiteral("Настройки частоты дисплея 433 применены")), freq);
        QCOMPARE(st.commands().contains("EF44D1CF5E000000"), freq);
        QCOMPARE(
            st.actions().contains(QStringLiteral("0 Частота отправки на дисплей сконфигурирована на 433МГц")),
            freq);
        QCOMPARE(lines.contains(QStringLiteral("Мигающие события сброшены")), blinking);
        QCOMPARE(st.commands().contains("EF4D"), blinking);
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    // One spare argument that the tests count in or out.
    std::vector<char*> args(argv, argv + argc);
    static char skip[] = "otc_skip_rele";
    args.push_back(skip);
    args.push_back(nullptr);
    static int app_argc = argc;
    g_argc = &app_argc;
    g_base_argc = argc;
    QApplication app(app_argc, args.data());
    tst_otc_station t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_otc_station.moc"
