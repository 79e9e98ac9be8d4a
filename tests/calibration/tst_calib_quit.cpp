#include <QTest>
#include <cstdlib>
#include <ctime>

#include "calib_station.h"

using namespace station_test;

// Connecting without a base-station number ends the program through the quit path. It ends the event
// loop, after which no meter wait runs in this process, so it has a binary of its own.
class tst_calib_quit : public QObject {
    Q_OBJECT

private slots:
    void search_without_station_number_quits_data() {
        QTest::addColumn<QVariant>("bs_id");  // invalid: absent
        QTest::newRow("no number") << QVariant();
        QTest::newRow("number 0") << QVariant(QStringLiteral("0"));
        QTest::newRow("not a number") << QVariant(QStringLiteral("БС-7"));
    }
    void search_without_station_number_quits() {
        QFETCH(QVariant, bs_id);
        calib_station st;
        QVERIFY(st.start(R"([{"name": "a", "hardware": "0x13", "modem": 501, "faults": ["no_answer"]},
                             {"name": "b", "hardware": "0x13", "modem": 502, "faults": ["no_answer"]}])",
                         QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"),
                         QVariantMap{{QStringLiteral("bs_id"), bs_id}}));
        st.link->click_pushButton();
        QVERIFY(st.button->isChecked());
        QVERIFY2(run_event_loop(10000), "the quit path did not end the event loop");
        QCOMPARE(st.watcher.boxes.size(), 1);
        QCOMPARE(st.watcher.boxes[0].title, QStringLiteral("Ошибка"));
        QCOMPARE(st.watcher.boxes[0].text, QStringLiteral("Необходимо указать номер базовой станции"));
        QCOMPARE(st.calib->current_step(), 1);
        QCOMPARE(st.calib->station_id(), 0u);
        // The search never began.
        QVERIFY(st.log->toPlainText().isEmpty());
        QVERIFY(st.exchanges.isEmpty());
    }
};

int main(int argc, char** argv) {
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    tst_calib_quit t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_calib_quit.moc"
