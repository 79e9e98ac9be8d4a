#include <QTest>
#include <cstdlib>
#include <ctime>

#include "otc_station.h"

using namespace station_test;

// A log line the server does not take ends the program through the quit path. It ends the event loop,
// after which no meter wait runs in this process, so it has a binary of its own.
class tst_otc_quit : public QObject {
    Q_OBJECT

private slots:
    void failed_server_log_quits() {
        otc_station st;
        QVERIFY(st.start(R"({"name": "m", "hardware": "0x13", "modem": 3456789})"));
        st.server->stop();
        QTimer::singleShot(0, st.panel,
                           [&st] { st.panel->slot_log(nullptr, QStringLiteral("Тест модуля")); });
        QVERIFY2(run_event_loop(20000), "the quit path did not end the event loop");
        QCOMPARE(st.watcher.boxes.size(), 1);
        QCOMPARE(st.watcher.boxes[0].title, QStringLiteral("Ошибка"));
        QCOMPARE(st.watcher.boxes[0].text, QStringLiteral("Ошибка обмена с сервером"));
        // What was shown stays shown until the end.
        QVERIFY(st.log->toPlainText().endsWith(QStringLiteral("Тест модуля")));
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_otc_quit t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_otc_quit.moc"
