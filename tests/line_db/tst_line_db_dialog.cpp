/*
 * Checks that the statistics dialog can switch between its own station's runs and those of the
 * line, with the line database up or down. Two SQLite stores are filled and each is sent by a
 * forwarder into a temporary PostgreSQL cluster; the dialog is then built on the first store and
 * given a row source for that database. The test drives the combo boxes, found by object name, and
 * reads the labels, the figures and the export button.
 */
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/dialog_statistics.h"
#include "line_db/line_db_forwarder.h"
#include "line_db/line_db_rows.h"
#include "line_db_cluster.h"
#include "records/record_store.h"

// The statistics view's scope "Линия": the line's runs (here two stations') fetched from a real
// PostgreSQL without the window waiting, beside the station's own; the export stays the station's.
class tst_line_db_dialog : public QObject {
    Q_OBJECT

private slots:
    // 50 is the 10 runs of "own" plus the 40 of "other". With the database down the count has to
    // stay at the 10 already shown, and the status label has to contain the given text.
    void scopes_data() {
        QTest::addColumn<bool>("database_up");
        QTest::addColumn<QString>("runs");
        QTest::addColumn<QString>("status");
        QTest::newRow("the line") << true << "50"
                                  << "";
        QTest::newRow("the line database down") << false << "10"
                                                << "БД линии недоступна";
    }
    void scopes() {
        QFETCH(bool, database_up);
        QFETCH(QString, runs);
        QFETCH(QString, status);
        line_db_cluster pg;
        QVERIFY2(pg.start(), qPrintable(pg.error()));
        QTemporaryDir dir;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        record_store own;
        QCOMPARE(own.open(dir.filePath(QStringLiteral("own.sqlite"))), record_store::status::ok);
        QVERIFY(line_db_cluster::add_runs(own, 10, QStringLiteral("calibration"), 100, now - 3600000));
        {
            record_store other;
            QCOMPARE(other.open(dir.filePath(QStringLiteral("other.sqlite"))), record_store::status::ok);
            // Meters 100 to 109 occur in both stores, with starts an hour apart, so the total
            // reaches 50 only if runs of the same meter are not merged.
            QVERIFY(line_db_cluster::add_runs(other, 40, QStringLiteral("inspection"), 100, now - 7200000));
        }
        for (const QString& station : {QStringLiteral("own"), QStringLiteral("other")}) {
            line_db_forwarder::options o;
            o.conninfo = pg.conninfo(station);
            o.password_file = pg.add_station(station, QStringLiteral("pw-") + station);
            o.records_file = dir.filePath(station + QStringLiteral(".sqlite"));
            line_db_forwarder f(o);
            QString error;
            QVERIFY2(f.forward_all(&error), qPrintable(error));
        }
        if (!database_up) {
            // Stopped only after both stores were sent, since forward_all needs the server.
            QVERIFY(pg.stop());
        }

        dialog_statistics dialog(&own);
        dialog.set_line(new line_db_rows(pg.conninfo(QStringLiteral("own")),
                                         pg.folder() + QStringLiteral("/own.password"), &dialog));
        auto* scope = dialog.findChild<QComboBox*>(QStringLiteral("comboBox_scope"));
        auto* period = dialog.findChild<QComboBox*>(QStringLiteral("comboBox_period"));
        auto* shown = dialog.findChild<QLabel*>(QStringLiteral("label_runs"));
        auto* said = dialog.findChild<QLabel*>(QStringLiteral("label_status"));
        auto* export_button = dialog.findChild<QPushButton*>(QStringLiteral("pushButton_export"));
        QVERIFY(scope && period && shown && said && export_button);
        period->setCurrentIndex(3);  // 30 days
        QCOMPARE(shown->text(), QStringLiteral("10"));
        scope->setCurrentIndex(1);
        QVERIFY(!export_button->isEnabled());
        if (status.isEmpty()) {
            // The rows arrive after setCurrentIndex has returned, so this runs the event loop
            // until the label changes, for 20 seconds at the longest.
            QTRY_COMPARE_WITH_TIMEOUT(shown->text(), runs, 20000);
            QCOMPARE(dialog.figures().runs, runs.toInt());
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(said->text().contains(status), qPrintable(said->text()), 20000);
            QCOMPARE(shown->text(), runs);
        }
        scope->setCurrentIndex(0);
        QCOMPARE(shown->text(), QStringLiteral("10"));
        QVERIFY(export_button->isEnabled());
    }
};

QTEST_MAIN(tst_line_db_dialog)
#include "tst_line_db_dialog.moc"
