// The view of a bench of several positions over a whole bench run: a tile per position with its meter,
// step and verdict, the log of one position or all, and the serial-number dialogs of the positions
// that need one shown one at a time, each naming its position.

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>

#include "../station/bench_rig.h"
#include "app/position_tile.h"
#include "app/widget_bench.h"
#include "logging/trace.h"
#include "shared/log_view.h"
#include "shared/serial_number_prompt.h"

using namespace bench_test;

namespace {

// A single-phase reference meter and 0x19 positions, which carry a serial number the operator types.
const QByteArray kSerialBench = R"({"station_id": 7,
    "meters": [
      {"name": "etalon", "reference": true, "hardware": "0x11", "revision": "0x20", "modem": 1000011},
      {"name": "meter", "hardware": "0x19", "revision": "0x31", "software": "6.07", "modem": 2000001}]})";

}  // namespace

class tst_widget_bench : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { debug_level = 0; }

    void positions_with_serial_numbers_data() {
        QTest::addColumn<int>("positions");
        QTest::addColumn<bool>("wrong_number_on_second");
        QTest::newRow("three positions, every number right") << 3 << false;
        QTest::newRow("two positions, the second typed wrong") << 2 << true;
    }
    void positions_with_serial_numbers() {
        QFETCH(int, positions);
        QFETCH(bool, wrong_number_on_second);
        bench_rig rig;
        QVERIFY(rig.start(positions_bench(kSerialBench, positions, 1, false), false,
                          QStringLiteral(TARVEL_STATION_SEEDS "/bench.json")));
        widget_bench view(rig.station.get());
        view.show();
        // The operator answers the dialog shown, with the modem number of the meter of the position it
        // names; the others wait behind it.
        QStringList titles;
        int most_waiting = 0;
        QPointer<serial_number_prompt> answered;
        QTimer typist;
        QObject::connect(&typist, &QTimer::timeout, [&] {
            serial_number_prompt* d = view.serial_dialog();
            if (!d || d == answered || !d->isVisible()) {
                return;
            }
            // The starts open every position's dialog long before the last steps ask: the operator
            // answers once all of them are in the queue.
            if (int(view.serial_waiting().size()) + 1 + titles.size() < positions) {
                return;
            }
            most_waiting = qMax(most_waiting, int(view.serial_waiting().size()));
            const int port = view.serial_shown();
            titles << d->windowTitle();
            answered = d;
            const quint32 modem = rig.bench->meter(port - 1)->modem();
            const bool wrong = wrong_number_on_second && port == 3;
            d->setIntValue(int(wrong ? modem + 100 : modem));
            d->accept();
        });
        typist.start(20);
        QVERIFY(rig.run());
        QCOMPARE(view.all_tiles().size(), positions);
        QStringList expected_titles;
        for (int port = 2; port <= positions + 1; ++port) {
            expected_titles << QStringLiteral("Позиция %1").arg(port);
            position_tile* t = view.tile(port);
            QVERIFY(t);
            const quint32 modem = rig.bench->meter(port - 1)->modem();
            QVERIFY2(t->meter_text().startsWith(QString::number(modem)), qPrintable(t->meter_text()));
            const bool wrong = wrong_number_on_second && port == 3;
            QVERIFY2(t->verdict_text().startsWith(wrong ? QStringLiteral("Брак") : QStringLiteral("Годен")),
                     qPrintable(t->verdict_text()));
            if (wrong) {
                QVERIFY2(t->verdict_text().contains(QStringLiteral("не соответсвует серийному номеру")),
                         qPrintable(t->verdict_text()));
            }
        }
        titles.sort();
        QCOMPARE(titles, expected_titles);
        // The dialogs were opened together by the start and shown one at a time.
        QCOMPARE(most_waiting, positions - 1);
        QVERIFY(!view.serial_dialog());

        // The log of one position holds its meter's lines and not another's.
        const QString first = QString::number(rig.bench->meter(1)->modem());
        const QString second = QString::number(rig.bench->meter(2)->modem());
        QVERIFY(view.log_text().contains(first) && view.log_text().contains(second));
        auto* filter = view.findChild<QComboBox*>(QStringLiteral("comboBox_position"));
        QVERIFY(filter);
        filter->setCurrentIndex(filter->findData(3));
        QVERIFY(view.log_text().contains(second));
        QVERIFY(!view.log_text().contains(first + QLatin1Char(' ')));
        filter->setCurrentIndex(filter->findData(0));
        QVERIFY(view.log_text().contains(first));
        // After the run and after the log is rebuilt for another choice, the newest line is in sight.
        auto* log = view.findChild<log_view*>(QStringLiteral("textBrowser_log"));
        QVERIFY(log);
        QVERIFY(log->follows());
        QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
        QVERIFY(log->verticalScrollBar()->maximum() > 0);
    }
};

QTEST_MAIN(tst_widget_bench)
#include "tst_widget_bench.moc"
