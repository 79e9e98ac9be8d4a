/*
 * Checks the two name tables, module_type and module_status, and the two functions that turn
 * reported numbers into text. The type number indexes both tables and the state number then
 * indexes that type's own list, so the tests pin the order and length of the lists as well as the
 * words. A direct lookup with value() gives a null string for a state without a name, whereas the
 * functions give a fixed word.
 */
#include <QTest>

#include "link/nbfi_state.h"

class tst_nbfi_state : public QObject {
    Q_OBJECT

private slots:
    void type_names() {
        QCOMPARE(module_type,
                 QStringList({"отключён", "RS485", "2G", "2G NBFi", "NB-IoT", "4G", "4G NBFi", "NB-IOT"}));
    }

    // The sizes must match because one type number indexes both tables. Types 0 and 1 have no
    // state names, yet their empty lists must stay in place or every later type would shift.
    void status_list_lengths() {
        QCOMPARE(module_status.size(), module_type.size());
        const QList<int> lengths{0, 0, 9, 9, 9, 9, 9, 13};
        for (int t = 0; t < module_status.size(); ++t) {
            QCOMPARE(module_status[t].size(), lengths[t]);
        }
    }

    void status_names_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        QTest::newRow("2G off") << 2 << 0 << "отключён";
        QTest::newRow("2G module search") << 2 << 5 << "определение наличия модуля";
        QTest::newRow("2G configured") << 2 << 7 << "сконфигурирован";
        QTest::newRow("2G connected, as spelled") << 2 << 8 << "подлкючён";
        QTest::newRow("4G connected, as spelled") << 5 << 8 << "подлкючён";
        QTest::newRow("2G NBFi link check") << 3 << 8 << "проверка соединения";
        QTest::newRow("NB-IoT link check") << 4 << 8 << "проверка соединения";
        QTest::newRow("4G NBFi link check") << 6 << 8 << "проверка соединения";
        QTest::newRow("NB-IOT reset") << 7 << 1 << "сброс";
        QTest::newRow("NB-IOT nbfi") << 7 << 8 << "сконфигурирован нбфи";
        QTest::newRow("NB-IOT server") << 7 << 9 << "сконфигурирован сервер";
        QTest::newRow("NB-IOT client") << 7 << 10 << "сконфигурирован клиент";
        QTest::newRow("NB-IOT link check") << 7 << 11 << "проверка соединения";
        QTest::newRow("NB-IOT sms check") << 7 << 12 << "проверка смс";
    }
    void status_names() {
        QFETCH(int, type);
        QFETCH(int, state);
        QFETCH(QString, name);
        QCOMPARE(module_status.at(type).value(state), name);
    }

    // Type 2 has nine names, for states 0 to 8, so 9 is the first without one. QList::value()
    // returns a default QString there, which is null, instead of reading out of bounds.
    void numbers_outside_a_list_have_no_name() {
        QVERIFY(module_status.at(0).value(0).isNull());
        QVERIFY(module_status.at(1).value(3).isNull());
        QVERIFY(module_status.at(2).value(9).isNull());
        QVERIFY(module_status.at(7).value(13).isNull());
    }

    // The names the stations show for a reported number, with their words for one without a name.
    void names_shown_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("type_name");
        QTest::addColumn<QString>("state_name");
        QTest::newRow("2G configured") << 2 << 7 << "2G"
                                       << "сконфигурирован";
        QTest::newRow("NB-IOT sms check") << 7 << 12 << "NB-IOT"
                                          << "проверка смс";
        QTest::newRow("state past the list") << 2 << 9 << "2G"
                                             << "неизвестное";
        QTest::newRow("type without states") << 1 << 0 << "RS485"
                                             << "неизвестное";
        // The table holds types 0 to 7, so 8 is the first number past it.
        QTest::newRow("type past the table") << 8 << 0 << "неизвестный"
                                             << "неизвестное";
        QTest::newRow("largest number") << 255 << 255 << "неизвестный"
                                        << "неизвестное";
    }
    void names_shown() {
        QFETCH(int, type);
        QFETCH(int, state);
        // QTEST compares with the named column of the current row, so the expected names need no
        // QFETCH.
        QTEST(module_type_name(type), "type_name");
        QTEST(module_state_name(type, state), "state_name");
    }
};

QTEST_APPLESS_MAIN(tst_nbfi_state)
#include "tst_nbfi_state.moc"
