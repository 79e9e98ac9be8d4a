#include <QTest>
#include <cstdlib>
#include <ctime>

#include "otc_station.h"

using namespace station_test;

namespace {

const char* const kPassed = "ОТК пройдено";

}  // namespace

// The final-inspection station as main() builds it, with the communication module: the module check of
// the inspection, and the module and telesignal watches chosen at connection time. The server is the
// stand-in.
class tst_otc_module : public QObject {
    Q_OBJECT

private slots:
    void module_check_data() {
        QTest::addColumn<QString>("type");  // the meter's module
        QTest::addColumn<int>("index");     // of the panel's module box
        QTest::addColumn<bool>("ant");
        QTest::addColumn<bool>("sim");
        QTest::addColumn<QStringList>("modes");  // mode texts logged, in order
        QTest::newRow("4G chip external CHAP")
            << "4G" << 1 << false << false
            << QStringList{"Режим модуля: Сим карта - микросхема; Антенна - внешняя; Аутентификация - CHAP"};
        QTest::newRow("4G both antennas")
            << "4G" << 1 << true << false
            << QStringList{
                   "Режим модуля: Сим карта - микросхема; Антенна - внутренняя; Аутентификация - CHAP",
                   "Режим модуля: Сим карта - микросхема; Антенна - внешняя; Аутентификация - CHAP"};
        QTest::newRow("4G both SIM holders")
            << "4G" << 1 << false << true
            << QStringList{"Режим модуля: Сим карта - деражтель; Антенна - внешняя; Аутентификация - CHAP",
                           "Режим модуля: Сим карта - микросхема; Антенна - внешняя; Аутентификация - CHAP"};
        QTest::newRow("NB-IOT") << "NB-IOT" << 2 << false << false << QStringList{""};
    }
    void module_check() {
        QFETCH(QString, type);
        QFETCH(int, index);
        QFETCH(bool, ant);
        QFETCH(bool, sim);
        QFETCH(QStringList, modes);
        otc_station st;
        QVERIFY(st.start(
            meter_json("0x12", "0.0.6.7", 3456789,
                       QStringLiteral(R"("module": {"type": "%1", "configure_ms": 100})").arg(type))));
        st.find<QCheckBox>("checkBox_module")->setChecked(true);
        st.find<QComboBox>("comboBox_module")->setCurrentIndex(index);
        st.find<QComboBox>("comboBox_sim")->setCurrentIndex(1);
        st.find<QComboBox>("comboBox_ant")->setCurrentIndex(1);
        st.find<QComboBox>("comboBox_auth")->setCurrentIndex(1);
        st.find<QLineEdit>("lineEdit_apn")->setText(QStringLiteral("internet"));
        st.find<QCheckBox>("checkBox_ant")->setChecked(ant);
        st.find<QCheckBox>("checkBox_sim")->setChecked(sim);
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        const QStringList lines = st.view_lines();
        QVERIFY2(lines.last() == QString::fromUtf8(kPassed), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains(QStringLiteral("Тест модуля")));
        QStringList logged;
        for (const QString& l : st.server_lines()) {
            if (l.startsWith(QStringLiteral("Режим модуля")) || (l.isEmpty())) {
                logged << l;
            }
        }
        QCOMPARE(logged, modes);
        // Type, state and mode of every check are recorded under status 0.
        QCOMPARE(st.actions().count(), 3 * modes.size() + 1);
        QVERIFY(st.actions().at(1).startsWith(QStringLiteral("0 Состояние модуля: сконфигурирован")));
    }

    void module_check_empty_apn_ends() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x12")));
        st.find<QCheckBox>("checkBox_module")->setChecked(true);
        st.find<QLineEdit>("lineEdit_apn")->clear();
        st.typed_serial = st.modem();
        QVERIFY(st.inspect());
        QCOMPARE(st.view_lines().last(),
                 QStringLiteral("Поле APN настроек модуля должно быть обязательно заполнено."));
        QVERIFY(st.actions().isEmpty());
    }

    // The operator's cancel ends the sequence where it waits, with one line; nothing is sent or
    // recorded after it.
    void module_watch() {
        otc_station st;
        QVERIFY(
            st.start(meter_json("0x13", "0.0.6.7", 3456789, R"("module": {"type": "4G", "text": "M1"})")));
        st.find<QPushButton>("pushButton_check_module")->setChecked(true);
        st.when([&] { return st.commands().count("EF47") >= 2; }, [&] { st.press(); });
        QVERIFY(st.run_until_finished());
        const QStringList lines = st.view_lines();
        QVERIFY(lines.contains(QStringLiteral("Тест модуля")));
        QVERIFY2(lines.contains(QStringLiteral("Тип модуля: 4G M1")), qPrintable(lines.join('\n')));
        // Nothing was written to the meter, nothing recorded; the watch lines stay off the server.
        QVERIFY(!st.commands().contains("EF4800000000"));
        QVERIFY(st.actions().isEmpty());
        QVERIFY(!st.server_lines().contains(QStringLiteral("Тип модуля: 4G M1")));
    }

    void telesignal_watch() {
        otc_station st;
        QVERIFY(st.start(meter_json("0x13")));
        st.find<QPushButton>("pushButton_check_telesignal")->setChecked(true);
        QStringList first;
        QStringList second;
        st.when([&] { return st.commands().count("EDE03902") >= 3; },
                [&] {
                    first = st.view_lines();
                    // Terminal cover opened: bit 0 of word 1 (the lower half of the first register).
                    st.meter()->trigger_event(3, meter_bench::now_ms());
                    st.when([&] { return st.view_lines().size() >= first.size() + 5; },
                            [&] {
                                second = st.view_lines();
                                st.press();
                            });
                });
        QVERIFY(st.run_until_finished());
        // The first reading of all zeros is shown once: a blank line, the header, four rows.
        const int header = first.indexOf(QRegularExpression(QStringLiteral("^ 1  2  3 .*16 $")));
        QVERIFY2(header > 0, qPrintable(first.join('\n')));
        QCOMPARE(first.size(), header + 5);
        for (int row = 1; row <= 4; ++row) {
            QCOMPARE(first.at(header + row), QString(" 0 ").repeated(16));
        }
        // The change shows the whole table again; the cover bit is column 1 of the second row.
        QCOMPARE(second.size(), header + 11);
        QCOMPARE(second.at(header + 6), first.at(header));
        QCOMPARE(second.at(header + 7), QString(" 0 ").repeated(16));
        QCOMPARE(second.at(header + 8), QStringLiteral(" 1 ") + QString(" 0 ").repeated(15));
        // The table stays off the server.
        QVERIFY(!st.server_lines().contains(first.at(header)));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_otc_module t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_otc_module.moc"
