#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "config/station_command_line.h"
#include "records/record_store.h"

namespace {

QByteArray bytes_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The report on the command line: what it reads of the arguments, and the station's own executable run
// without a display on a store that is there, missing or unreadable.
class tst_report_command : public QObject {
    Q_OBJECT

private slots:
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("report");
        QTest::addColumn<bool>("csv");
        QTest::addColumn<QDate>("since");
        QTest::addColumn<QDate>("until");
        QTest::addColumn<bool>("error");
        QTest::newRow("none") << QStringList{} << false << false << QDate() << QDate() << false;
        QTest::newRow("report") << QStringList{"--report"} << true << false << QDate() << QDate() << false;
        QTest::newRow("csv and a period")
            << QStringList{"--report", "--since", "2026-03-01", "--until", "2026-03-31", "--csv"} << true
            << true << QDate(2026, 3, 1) << QDate(2026, 3, 31) << false;
        QTest::newRow("with the log level")
            << QStringList{"--log_level", "2", "--report", "--since=2026-01-02"} << true << false
            << QDate(2026, 1, 2) << QDate() << false;
        QTest::newRow("not a date") << QStringList{"--report", "--until", "31.03.2026"} << true << false
                                    << QDate() << QDate() << true;
    }
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(bool, report);
        QFETCH(bool, csv);
        QFETCH(QDate, since);
        QFETCH(QDate, until);
        QFETCH(bool, error);
        const station_command_line cl = station_command_line::parse(QStringList{"tarvel_calib"} + args);
        QCOMPARE(cl.report, report);
        QCOMPARE(cl.csv, csv);
        QCOMPARE(cl.since, since);
        QCOMPARE(cl.until, until);
        QCOMPARE(!cl.report_error.isEmpty(), error);
    }

    void station_executable_data() {
        QTest::addColumn<QByteArray>("store");  // "": none; "good": a store with one run; else the bytes
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("a store") << QByteArray("good") << 0
                                 << QStringLiteral(
                                        "started,role,station,operator,modem,hardware,software,outcome,"
                                        "step,reason,seconds,server_record\n")
                                 << QString();
        // No meter run yet: no runs, only the header.
        QTest::newRow("no store") << QByteArray() << 0
                                  << QStringLiteral(
                                         "started,role,station,operator,modem,hardware,software,outcome,"
                                         "step,reason,seconds,server_record\n")
                                  << QString();
        QTest::newRow("an unreadable store") << QByteArray("\x01\x02 not a store").repeated(300) << 1
                                             << QString() << QStringLiteral("cannot read the run records");
    }
    void station_executable() {
        QFETCH(QByteArray, store);
        QFETCH(int, exit_code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QTemporaryDir dir;
        // A station without a settings file beside it: the user's folders, here in the temporary folder.
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString file = data + QStringLiteral("/tarvel_calib/tarvel_calib.records.sqlite");
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        if (store == "good") {
            record_store s;
            QCOMPARE(s.open(file), record_store::status::ok);
            run_record r;
            r.role = QStringLiteral("inspection");
            r.started = QDateTime(QDate(2026, 3, 2), QTime(9, 0)).toMSecsSinceEpoch();
            QVERIFY(s.begin_run(&r));
            r.ended = r.started + 42000;
            r.outcome = run_outcome::passed;
            r.modem = 3456789;
            r.server_record = true;
            QVERIFY(s.save_run(r));
            out += QStringLiteral("2026-03-02 09:00:00,inspection,0,,3456789,,,passed,,,42.0,yes\n");
        } else if (!store.isEmpty()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(store);
        }
        const QByteArray before = bytes_of(file);
        // SQLite's own journal and shared-memory files may appear beside it; nothing else may.
        const QStringList journal{QStringLiteral("*-wal"), QStringLiteral("*-shm")};
        const auto files = [&] {
            QStringList out;
            for (const QString& f : QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files)) {
                if (!QDir::match(journal, f)) {
                    out << f;
                }
            }
            return out;
        };
        const QStringList files_before = files();

        child_process station;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        // No display: the report must not need one.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        station.setProcessEnvironment(env);
        station.start(qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/tarvel_calib"),
                      {QStringLiteral("--report"), QStringLiteral("--csv")});
        QVERIFY(station.waitForFinished(30000));
        const QString said = QString::fromUtf8(station.readAllStandardError());
        QCOMPARE(station.exitStatus(), QProcess::NormalExit);
        QVERIFY2(station.exitCode() == exit_code, qPrintable(said));
        QCOMPARE(QString::fromUtf8(station.readAllStandardOutput()), out);
        if (err.isEmpty()) {
            QVERIFY2(said.isEmpty(), qPrintable(said));
        } else {
            QVERIFY2(said.contains(err) && said.contains(file), qPrintable(said));
        }
        // Read, never written or set aside.
        QCOMPARE(bytes_of(file), before);
        QCOMPARE(files(), files_before);
    }
};

QTEST_GUILESS_MAIN(tst_report_command)

#include "tst_report_command.moc"
