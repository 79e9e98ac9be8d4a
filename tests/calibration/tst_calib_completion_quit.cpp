#include <QTest>
#include <cstdlib>
#include <ctime>

#include "calib_after_metrology.h"

using namespace station_test;

// A server that will not carry the radio downlink of the relay test, or will not record the finished
// calibration, ends the program through the quit path. The quit ends the event loop, after which no meter
// wait runs in the process: each row is built into a binary of its own (TARVEL_QUIT_ROW picks it).
class tst_calib_completion_quit : public QObject {
    Q_OBJECT

private slots:
    void server_refusal_quits_data() {
        QTest::addColumn<QString>("refused");  // the production path that answers 503
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("lines");  // what the server got for the meter
        const QStringList until_the_record{"Тест реле",
                                           "Реле в норме",
                                           "Анализ данных на сервере",
                                           "UL_RSSI=-60, DL_RSSI=-70",
                                           "Завершающие установки",
                                           "Перевод в режим нормального усиления"};
        if (TARVEL_QUIT_ROW == 0) {
            QTest::newRow("downlink refused")
                << "/api/send_dl"
                << "Нет доступа с устройству через zazederidi" << QStringList{"Тест реле"};
        } else {
            QTest::newRow("record refused") << "/devices/make_action"
                                            << "Ошибка обмена с сервером" << until_the_record;
        }
    }
    void server_refusal_quits() {
        QFETCH(QString, refused);
        QFETCH(QString, message);
        QFETCH(QStringList, lines);
        metrology_done a;
        QVERIFY(a.start(R"("hardware": "0x13", "revision": "0x40", "software": "6.07")"));
        const int actions_before = a.st.server->store().actions(1000002).size();
        a.st.server->set_refused(refused, true);
        a.enter();
        QVERIFY2(run_event_loop(30000), "the quit path did not end the event loop");
        a.st.server->set_refused(refused, false);
        QCOMPARE(a.st.watcher.boxes.size(), 1);
        QCOMPARE(a.st.watcher.boxes[0].title, QStringLiteral("Ошибка"));
        QCOMPARE(a.st.watcher.boxes[0].text, message);
        if (refused == QLatin1String("/devices/make_action")) {
            // The reason comes before the quit.
            lines << QStringLiteral("Сервер 127.0.0.1:%1 ответил с кодом 503").arg(a.st.server->port());
        }
        QCOMPARE(a.muc_server_since(), lines);
        // Nothing after the refusal: no relay command, no stop, no record.
        if (refused == QLatin1String("/api/send_dl")) {
            QVERIFY(a.sent_since().isEmpty());
        }
        QVERIFY(!a.view_since().contains(QStringLiteral("0 _____!!!_____ Стоп _____!!!_____")));
        QCOMPARE(a.st.server->store().actions(1000002).size(), actions_before);
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_calib_completion_quit t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_calib_completion_quit.moc"
