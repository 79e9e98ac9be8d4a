/*
 * Drives the inspection panel inside a started otc_station and compares what the operator sees
 * with the commands the meter got and the records the server holds. Each test builds its own
 * station. Tests of single operations first call identify(), which runs an inspection and cancels
 * it so that the panel knows the meter; they silence the meter only after that. They then run the
 * operation inside finish() and look at the last log line, the recorded actions, the buttons or
 * the commands.
 */
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "otc_station.h"

using namespace station_test;

namespace {

// extra is raw JSON members without a leading comma. An empty one adds nothing, so the object
// closes right after the modem number; "faults": [] would give ..."modem": 3456789, "faults": []}.
QByteArray meter(const QString& extra = QString()) {
    return QStringLiteral(R"({"name": "m", "hardware": "0x13", "software": "0.0.5.11", "modem": 3456789%1})")
        .arg(extra.isEmpty() ? QString() : QStringLiteral(", ") + extra)
        .toUtf8();
}

// Identifies the meter on port 1 with the module watch checked, then cancels: the panel's meter
// object then knows the meter, as after any inspection, and the port stays open.
void identify(otc_station& st) {
    st.find<QPushButton>("pushButton_check_module")->setChecked(true);
    // The cancel waits for the first EF47, so the run gets as far as the module watch instead of
    // ending before the meter is known.
    st.when([&] { return st.commands().count("EF47") >= 1; }, [&] { st.press(); });
    QVERIFY(st.run_until_finished());
    // Unchecked again so that the watch takes no part in the operation the test goes on to run.
    st.find<QPushButton>("pushButton_check_module")->setChecked(false);
    // The answer to the command the cancel cut short comes in after it.
    QTest::qWait(300);
}

}  // namespace

// The inspection panel's own operations: its log lines and their server copies, the buttons that run
// single operations, the module settings and display frequency written on demand, the counter.
class tst_widget_otc : public QObject {
    Q_OBJECT

private slots:
    // Looks at the panel as start() leaves it, with no inspection run before.
    void form() {
        otc_station st;
        QVERIFY(st.start(meter()));
        QCOMPARE(st.panel->objectName(), QStringLiteral("widget_otc"));
        QVERIFY(st.find<QPushButton>("pushButton_check_module")->isCheckable());
        QVERIFY(!st.find<QPushButton>("pushButton_check_telesignal")->isChecked());
        QCOMPARE(st.find<QPushButton>("pushButton_config_tariff")->text(),
                 QStringLiteral("Настроить тарифы"));
        QVERIFY(st.log->openExternalLinks());
        QCOMPARE(st.log->currentCharFormat().fontFamily(), QStringLiteral("Liberation Mono"));
        // The meter object is the station's, the one its core attached to port 1.
        station_core* core = st.window->findChild<station_core*>();
        QVERIFY(core);
        QCOMPARE(st.device(), core->meter(1));
        QCOMPARE(st.device()->parent(), core);
    }

    // The view pads the modem number to seven digits, 5 giving 0000005, and leaves the eight of
    // 12345678 alone. The stored copy carries neither the number nor the time, and its mark-up is
    // gone.
    void log_lines_data() {
        QTest::addColumn<int>("modem");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("stored");
        QTest::newRow("mark-up kept in the view only") << 5 << "<b><font color='red'>4G применены</font></b>"
                                                       << "0000005 00:00:00 4G применены"
                                                       << "4G применены";
        // The two sides treat stray brackets differently: the view drops the unclosed tag from <
        // on and shows a>b, while the stored copy loses everything from > to <, both included, and
        // keeps a and c.
        QTest::newRow("a > before the first <") << 12345678 << "a>b<c"
                                                << "12345678 00:00:00 a>b"
                                                << "ac";
    }
    void log_lines() {
        QFETCH(int, modem);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(QString, stored);
        otc_station st;
        QVERIFY(st.start(meter()));
        st.panel->add_text_log(modem, 0, text);
        // Compared before slot_log() runs, while the line from add_text_log() is the only one.
        QCOMPARE(st.log->toPlainText(), shown);
        // The server copy is looked up by modem number below, so the meter object has to carry the
        // row's number before slot_log() is called with it.
        identity who = st.device()->id();
        who.modem = quint32(modem);
        st.device()->set_id(who);
        st.panel->slot_log(st.device(), text);
        // The stored lines are read only after this wait succeeds.
        QVERIFY(st.logged());
        const QJsonArray logs = st.server->store().calib_logs(quint32(modem));
        QCOMPARE(logs.last().toObject().value(QStringLiteral("log")).toString(), stored);
        // add_text_log alone wrote nothing to the server.
        QCOMPARE(logs.size(), 1);
    }

    // Only the row whose preset is written as asked leaves an action; the refusal and the
    // differing reply must record nothing.
    void tariff_button_data() {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QStringList>("actions");
        QTest::newRow("no preset") << ""
                                   << "Параметры настроек неактивны." << QStringList();
        QTest::newRow("written and recorded") << "a"
                                              << "Тариф 2" << QStringList{"34 a"};
        QTest::newRow("reply differs") << "differs"
                                       << "Ошибка при установке настроек" << QStringList();
    }
    void tariff_button() {
        QFETCH(QString, preset);
        QFETCH(QString, last);
        QFETCH(QStringList, actions);
        otc_station st;
        QVERIFY(st.start(meter()));
        identify(st);
        st.choose_preset(preset);
        auto* button = st.find<QPushButton>("pushButton_config_tariff");
        QVERIFY(st.finish([button] { QTest::mouseClick(button, Qt::LeftButton); }));
        QCOMPARE(st.view_lines().last(), last);
        QCOMPARE(st.actions(), actions);
        // Holds for the refusals as well as the success: no outcome may leave the button blocked.
        QVERIFY(button->isEnabled());
    }

    // A meter that answers no preset item: lost, nothing recorded, the button free again.
    void tariff_button_silent_meter() {
        otc_station st;
        QVERIFY(st.start(meter()));
        identify(st);
        st.choose_preset(QStringLiteral("a"));
        // Silenced only now, because identify() has to get through a run with this meter first.
        st.meter()->faults().set(meter_fault::no_answer, true);
        auto* button = st.find<QPushButton>("pushButton_config_tariff");
        QVERIFY(st.finish([button] { QTest::mouseClick(button, Qt::LeftButton); }));
        QVERIFY2(st.view_lines().last() == QStringLiteral("Связь со счетчиком потеряна"),
                 qPrintable(st.view_lines().join('\n')));
        // Silence must be told apart from a wrong reply, which is what this line reports in the
        // "reply differs" row above.
        QVERIFY(!st.view_lines().contains(QStringLiteral("Ошибка при установке настроек")));
        QVERIFY(st.actions().isEmpty());
        QVERIFY(button->isEnabled());
    }

    // Each row fails on one condition at most: the first has an APN, so only the unchecked box can
    // refuse it, and the second has the box checked, so only the empty APN can.
    void module_button_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("apn");
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QString>("last");
        QTest::newRow("not enabled") << false << "internet"
                                     << ""
                                     << "Параметры модуля неактивны.";
        QTest::newRow("empty APN") << true << ""
                                   << ""
                                   << "Поле APN настроек модуля должно быть обязательно заполнено.";
        QTest::newRow("applied") << true << "internet"
                                 << ""
                                 << "Настройки модуля 2G применены";
        // The meter never answered: the settings are not reported applied.
        QTest::newRow("no answer") << true << "internet"
                                   << R"("faults": ["no_answer"])"
                                   << "Настройки модуля 2G не применены: нет ответа счетчика";
    }
    void module_button() {
        QFETCH(bool, enabled);
        QFETCH(QString, apn);
        QFETCH(QString, faults);
        QFETCH(QString, last);
        otc_station st;
        QVERIFY(st.start(meter()));
        identify(st);
        // The faults text works as a flag here: it is not parsed, and whatever is in it, no_answer
        // is the fault that gets set.
        st.meter()->faults().set(meter_fault::no_answer, !faults.isEmpty());
        st.find<QCheckBox>("checkBox_module")->setChecked(enabled);
        // The first entry goes with the 2G named in the expected lines.
        st.find<QComboBox>("comboBox_module")->setCurrentIndex(0);
        st.find<QLineEdit>("lineEdit_apn")->setText(apn);
        auto* button = st.find<QPushButton>("pushButton_config_module");
        QVERIFY(st.finish([button] { QTest::mouseClick(button, Qt::LeftButton); }));
        QVERIFY2(st.view_lines().last() == last, qPrintable(st.view_lines().join('\n')));
        QVERIFY(button->isEnabled());
        // Stored only when they were written.
        QCOMPARE(settings_file::read().contains(QStringLiteral("module_apn")), enabled && !apn.isEmpty());
    }

    // Both frequencies share the start EF44D1 and differ in the four digits after it, 0000 for 448
    // and CF5E for 433. An empty sent means that no command may go out at all.
    void write_freq_data() {
        QTest::addColumn<QString>("freq");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QStringList>("actions");
        QTest::newRow("448") << "448" << true << QByteArray("EF44D10000000000")
                             << QStringList{"0 Частота отправки на дисплей сконфигурирована на 448МГц"};
        QTest::newRow("433") << "433" << true << QByteArray("EF44D1CF5E000000")
                             << QStringList{"0 Частота отправки на дисплей сконфигурирована на 433МГц"};
        QTest::newRow("434 does nothing") << "434" << true << QByteArray() << QStringList();
        // Recorded only when the meter answered.
        QTest::newRow("no answer") << "448" << false << QByteArray("EF44D10000000000") << QStringList();
    }
    void write_freq() {
        QFETCH(QString, freq);
        QFETCH(bool, answers);
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, actions);
        otc_station st;
        QVERIFY(st.start(meter()));
        identify(st);
        st.meter()->faults().set(meter_fault::no_answer, !answers);
        // Marks the end of identify()'s traffic; commands from this index on belong to
        // write_freq().
        const int before = st.exchanges.size();
        QVERIFY(st.finish([&st, &freq] { st.panel->write_freq(freq); }));
        QByteArrayList commands;
        // Repeats collapse, so the number of tries is left open: three equal commands give a list
        // of one, while a second, different command would still show and fail the comparison.
        for (const QByteArray& c : st.commands().mid(before)) {
            if (!commands.contains(c)) {
                commands << c;  // a command without answer is tried again
            }
        }
        QCOMPARE(commands, sent.isEmpty() ? QByteArrayList() : QByteArrayList{sent});
        QCOMPARE(st.actions(), actions);
    }
};

int main(int argc, char** argv) {
    // Set before the application and the tests run, because log_lines() passes time 0 and expects
    // it shown as 00:00:00, which holds only in UTC.
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_widget_otc t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_widget_otc.moc"
