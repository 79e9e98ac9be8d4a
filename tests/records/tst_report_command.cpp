/*
 * Tests the command-line report at two levels: the parser on argument lists, and the built
 * executable as a child process on a store prepared in a temporary folder. For the second,
 * station_executable() writes the store named by the row, closes it, notes the file's bytes and
 * the folder's contents, runs the program and compares exit code, output and errors. It then
 * checks that the file and folder are as they were. fill_detail() builds the runs whose times and
 * measures appear in the expected texts, so a change in one needs the same change in the other.
 */
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "config/station_command_line.h"
#include "records/record_store.h"

namespace {

// A file that cannot be opened gives the same empty result as an empty file. In the rows without a
// store the comparison of bytes therefore says nothing, and the list of files shows whether one
// was created.
QByteArray bytes_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The time is local, and the child process inherits this environment, so the printed hours agree
// in whatever time zone the test runs. The second must stay within 0 to 59, or QTime is invalid.
qint64 at(int hour, int second) {
    return QDateTime(QDate(2026, 3, 2), QTime(hour, 0, second)).toMSecsSinceEpoch();
}

// Runs of modem 1234567 at 9:00 (failed at the relay) and 10:00 (passed), and one of another meter
// between them; each with a search, a measurement and a relay test.
bool fill_detail(record_store* store) {
    // The end column is the length of the run in seconds, counted from its start; it also ends the
    // relay step.
    const struct {
        int hour;
        quint32 modem;
        int end;
        run_outcome outcome;
    } runs[] = {{9, 1234567, 30, run_outcome::failed},
                {9, 2222222, 10, run_outcome::passed},
                {10, 1234567, 40, run_outcome::passed}};
    for (const auto& h : runs) {
        run_record r;
        r.role = QStringLiteral("calibration");
        r.station = 12;
        r.operator_name = QStringLiteral("ivanov");
        r.modem = h.modem;
        r.hardware = QStringLiteral("2.34.40");
        r.software = QStringLiteral("1.5");
        r.family = QStringLiteral("0x34 трёхфазный");
        r.reference = 1000004;
        // The other meter's run is moved by 45 * 60000 ms = 45 minutes, from 9:00 to 9:45, which
        // puts it between the two runs of 1234567.
        r.started = at(h.hour, 0) + (h.modem == 2222222 ? 45 * 60000 : 0);
        // The run must be begun before its steps are saved. The expected reports number the runs
        // in this order, so those of 1234567 are 1 and 3, and the gap shows that run 2 was
        // filtered out.
        if (!store->begin_run(&r)) {
            return false;
        }
        // Adds a step to the run and saves it at once. Times are given in seconds from the start
        // of the run: 5 and 20 in the 9:00 run become 09:00:05 and 09:00:20.
        const auto step = [&](int number, const char* name, int from, int to, step_result result,
                              QList<measure> measures) {
            step_record st;
            st.number = number;
            st.name = QString::fromUtf8(name);
            st.started = r.started + from * 1000;
            st.ended = r.started + to * 1000;
            st.result = result;
            st.measures = std::move(measures);
            r.steps << st;
            // save_step() takes the position in r.steps, not the step number, so the step has to
            // be appended first. The relay test has number 7 but is saved at index 2.
            return store->save_step(r, int(r.steps.size()) - 1);
        };
        const bool failed = h.outcome == run_outcome::failed;
        // The chain stops at the first step that could not be saved. UA deviates by (230.1 -
        // 230.0) / 230.0 = 0.000434783, within 0.01, so it passes. Of the relay measures just the
        // first is kept, "IA open" at 0.3 against a limit of 0.1; it reads as a fail in the passed
        // runs too, because a measure's verdict does not follow the result of its step.
        if (!step(1, "Поиск", 0, 5, step_result::done, {}) ||
            !step(5, "Измерение", 5, 20, step_result::done,
                  {measure::against(QStringLiteral("UA"), 230.1, 230.0, 0.1 / 230.0, 0.01),
                   measure::note(QStringLiteral("serial"), QStringLiteral("42"))}) ||
            !step(7, "Тест реле", 20, h.end, failed ? step_result::failed : step_result::done,
                  measure::relay_open(0.3, 0.01, 0.02, 0.1).mid(0, 1))) {
            return false;
        }
        r.ended = r.started + h.end * 1000;
        r.outcome = h.outcome;
        // A passed run keeps the default values here, and its report line ends with "passed",
        // without step or reason.
        if (failed) {
            r.failed_step = 7;
            r.failed_step_name = QStringLiteral("Тест реле");
            r.reason = QStringLiteral("Ошибка отключения реле");
        }
        // Saved last, once the end and the outcome are known; the steps have been stored one by
        // one before this.
        if (!store->save_run(r)) {
            return false;
        }
    }
    return true;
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
        // Covers an option that does not belong to the report standing before it, and a value
        // joined to its option by an equals sign.
        QTest::newRow("with the log level")
            << QStringList{"--log_level", "2", "--report", "--since=2026-01-02"} << true << false
            << QDate(2026, 1, 2) << QDate() << false;
        // A date in another form leaves the report requested and the date null, and the fault
        // shows in report_error.
        QTest::newRow("not a date") << QStringList{"--report", "--until", "31.03.2026"} << true << false
                                    << QDate() << QDate() << true;
        // This row checks that a valid number raises no error; the parsed number itself is not
        // compared. The rows run on the executable show its effect.
        QTest::newRow("one meter") << QStringList{"--report", "--modem", "1234567"} << true << false
                                   << QDate() << QDate() << false;
        QTest::newRow("not a modem") << QStringList{"--report", "--modem=12x"} << true << false << QDate()
                                     << QDate() << true;
    }
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(bool, report);
        QFETCH(bool, csv);
        QFETCH(QDate, since);
        QFETCH(QDate, until);
        QFETCH(bool, error);
        // The program name goes first, as it does in the arguments of a real process.
        const station_command_line cl = station_command_line::parse(QStringList{"tarvel_calib"} + args);
        QCOMPARE(cl.report, report);
        QCOMPARE(cl.csv, csv);
        // Two null dates compare equal, so rows without a period check that the parser left the
        // date unset.
        QCOMPARE(cl.since, since);
        QCOMPARE(cl.until, until);
        // The row says whether there must be an error text, not what it says.
        QCOMPARE(!cl.report_error.isEmpty(), error);
    }

    void station_executable_data() {
        // "": none; "good": a store with one run; "detail": two runs of one meter and one of another,
        // with steps and measurements; else the bytes
        QTest::addColumn<QByteArray>("store");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QStringList csv{"--report", "--csv"};
        // The output given here is just the header. The line for the single run is added in
        // station_executable(), next to the code that stores that run.
        QTest::newRow("a store") << QByteArray("good") << csv << 0
                                 << QStringLiteral(
                                        "started,role,station,operator,modem,hardware,software,outcome,"
                                        "step,reason,seconds,server_record\n")
                                 << QString();
        // No meter run yet: no runs, only the header.
        QTest::newRow("no store") << QByteArray() << csv << 0
                                  << QStringLiteral(
                                         "started,role,station,operator,modem,hardware,software,outcome,"
                                         "step,reason,seconds,server_record\n")
                                  << QString();
        // The 14 bytes repeated 300 times make a file of 4200 bytes, far longer than the 100-byte
        // header of an SQLite database. The report must exit with 1, print nothing on standard
        // output and leave the file in place.
        QTest::newRow("an unreadable store") << QByteArray("\x01\x02 not a store").repeated(300) << csv << 1
                                             << QString() << QStringLiteral("cannot read the run records");
        // One meter's runs in full: steps, times, measurements against their limits, verdicts, the reason.
        QTest::newRow("one meter's runs")
            << QByteArray("detail") << QStringList{"--report", "--modem", "1234567"} << 0
            << QStringLiteral(
                   "run 1: calibration, modem 1234567, family трёхфазный, station 12, operator ivanov\n"
                   "  hardware 2.34.40, software 1.5, reference meter 1000004\n"
                   "  2026-03-02 09:00:00 .. 2026-03-02 09:00:30 (30.0 s): failed at step 7 Тест реле: "
                   "Ошибка отключения реле\n"
                   "  step 1 Поиск: 09:00:00 .. 09:00:05 (5.0 s) done\n"
                   "  step 5 Измерение: 09:00:05 .. 09:00:20 (15.0 s) done\n"
                   "    UA = 230.1, reference 230, deviation 0.000434783, limits -0.01 .. 0.01: pass\n"
                   "    serial = 42: -\n"
                   "  step 7 Тест реле: 09:00:20 .. 09:00:30 (10.0 s) failed\n"
                   "    IA open = 0.3, limits <= 0.1: fail\n"
                   "run 3: calibration, modem 1234567, family трёхфазный, station 12, operator ivanov\n"
                   "  hardware 2.34.40, software 1.5, reference meter 1000004\n"
                   "  2026-03-02 10:00:00 .. 2026-03-02 10:00:40 (40.0 s): passed\n"
                   "  step 1 Поиск: 10:00:00 .. 10:00:05 (5.0 s) done\n"
                   "  step 5 Измерение: 10:00:05 .. 10:00:20 (15.0 s) done\n"
                   "    UA = 230.1, reference 230, deviation 0.000434783, limits -0.01 .. 0.01: pass\n"
                   "    serial = 42: -\n"
                   "  step 7 Тест реле: 10:00:20 .. 10:00:40 (20.0 s) done\n"
                   "    IA open = 0.3, limits <= 0.1: fail\n")
            << QString();
        // There is one line per measure, and a step without measures still gets a line with the
        // last seven fields empty, as "Поиск" does. A note such as serial fills just the name and
        // value. "IA open" has an upper limit alone, so reference, deviation and low stay empty.
        // The negative limit is expected with an apostrophe before its minus sign, while 0.01
        // stands plain.
        QTest::newRow("one meter's measurements as CSV")
            << QByteArray("detail") << QStringList{"--report", "--modem", "1234567", "--csv"} << 0
            << QStringLiteral(
                   "run,started,role,modem,outcome,step_number,step,step_started,step_ended,step_result,"
                   "measure,"
                   "value,reference,deviation,low,high,verdict\n"
                   "1,2026-03-02 09:00:00,calibration,1234567,failed,1,Поиск,2026-03-02 09:00:00,"
                   "2026-03-02 09:00:05,done,,,,,,,\n"
                   "1,2026-03-02 09:00:00,calibration,1234567,failed,5,Измерение,2026-03-02 09:00:05,"
                   "2026-03-02 09:00:20,done,UA,230.1,230,0.000434783,'-0.01,0.01,pass\n"
                   "1,2026-03-02 09:00:00,calibration,1234567,failed,5,Измерение,2026-03-02 09:00:05,"
                   "2026-03-02 09:00:20,done,serial,42,,,,,\n"
                   "1,2026-03-02 09:00:00,calibration,1234567,failed,7,Тест реле,2026-03-02 09:00:20,"
                   "2026-03-02 09:00:30,failed,IA open,0.3,,,,0.1,fail\n"
                   "3,2026-03-02 10:00:00,calibration,1234567,passed,1,Поиск,2026-03-02 10:00:00,"
                   "2026-03-02 10:00:05,done,,,,,,,\n"
                   "3,2026-03-02 10:00:00,calibration,1234567,passed,5,Измерение,2026-03-02 10:00:05,"
                   "2026-03-02 10:00:20,done,UA,230.1,230,0.000434783,'-0.01,0.01,pass\n"
                   "3,2026-03-02 10:00:00,calibration,1234567,passed,5,Измерение,2026-03-02 10:00:05,"
                   "2026-03-02 10:00:20,done,serial,42,,,,,\n"
                   "3,2026-03-02 10:00:00,calibration,1234567,passed,7,Тест реле,2026-03-02 10:00:20,"
                   "2026-03-02 10:00:40,done,IA open,0.3,,,,0.1,fail\n")
            << QString();
        // The store has runs on the day given, so the message comes from the meter number and not
        // from an empty period. Finding nothing is still a success with exit code 0.
        QTest::newRow("a meter without runs")
            << QByteArray("detail") << QStringList{"--report", "--modem", "7654321", "--since", "2026-03-02"}
            << 0 << QStringLiteral("no runs of modem 7654321 in the period\n") << QString();
        // The header for one meter's measurements differs from that of the list of runs, and it
        // must be printed even when there is no store to read.
        QTest::newRow("no store, one meter as CSV")
            << QByteArray() << QStringList{"--report", "--modem", "1234567", "--csv"} << 0
            << QStringLiteral(
                   "run,started,role,modem,outcome,step_number,step,step_started,step_ended,step_result,"
                   "measure,"
                   "value,reference,deviation,low,high,verdict\n")
            << QString();
    }
    void station_executable() {
        QFETCH(QByteArray, store);
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QTemporaryDir dir;
        // A station without a settings file beside it: the user's folders, here in the temporary folder.
        const QString data = dir.filePath(QStringLiteral("data"));
        // This path must match the one the executable derives from XDG_DATA_HOME, set further
        // down; otherwise the program would look elsewhere and find no runs.
        const QString file = data + QStringLiteral("/tarvel_calib/tarvel_calib.records.sqlite");
        // The folder is made for the rows without a store as well, so a file created there by the
        // report would show up in the later comparison.
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        if (store == "good") {
            // The store lives in this block alone, so it is destroyed before the bytes are noted
            // and before the station opens the file.
            record_store s;
            QCOMPARE(s.open(file), record_store::status::ok);
            run_record r;
            r.role = QStringLiteral("inspection");
            r.started = QDateTime(QDate(2026, 3, 2), QTime(9, 0)).toMSecsSinceEpoch();
            QVERIFY(s.begin_run(&r));
            r.ended = r.started + 42000;
            r.outcome = run_outcome::passed;
            // Set after begin_run(), so the number reaches the report through save_run(). Station
            // and operator are left unset and are expected as 0 and an empty field.
            r.modem = 3456789;
            r.server_record = true;
            QVERIFY(s.save_run(r));
            // 42000 ms are printed as 42.0 seconds. The line is added to this row's fetched copy
            // of the expected output.
            out += QStringLiteral("2026-03-02 09:00:00,inspection,0,,3456789,,,passed,,,42.0,yes\n");
        } else if (store == "detail") {
            record_store s;
            QCOMPARE(s.open(file), record_store::status::ok);
            QVERIFY(fill_detail(&s));
        } else if (!store.isEmpty()) {
            // The file object goes out of scope with this block, which closes it and writes out
            // its buffer before bytes_of() reads the file.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(store);
        }
        const QByteArray before = bytes_of(file);
        // SQLite's own journal and shared-memory files may appear beside it; nothing else may.
        const QStringList journal{QStringLiteral("*-wal"), QStringLiteral("*-shm")};
        // Called before and after the run. entryList() sorts by name by default, so the two lists
        // can be compared directly.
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
        // This folder is not created, so the station finds no settings of the user who runs the
        // tests.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        // No display: the report must not need one.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // An inherited platform choice, such as offscreen, would let a GUI program start without a
        // display and hide that the report needs one.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        station.setProcessEnvironment(env);
        // The folder of the executable comes from the environment at run time. If the variable is
        // unset, the path becomes "/tarvel_calib", and the wait below fails unless such a program
        // exists.
        station.start(qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/tarvel_calib"), args);
        QVERIFY(station.waitForFinished(30000));
        const QString said = QString::fromUtf8(station.readAllStandardError());
        // Checked before the exit code, which has no meaning for a process that crashed.
        QCOMPARE(station.exitStatus(), QProcess::NormalExit);
        QVERIFY2(station.exitCode() == exit_code, qPrintable(said));
        QString printed = QString::fromUtf8(station.readAllStandardOutput());
        // The text report names the store first.
        if (!args.contains(QStringLiteral("--csv"))) {
            // The path is known only at run time, so this line is checked here and cut off before
            // the rest is compared with the row.
            const QString head = QStringLiteral("records: %1\n").arg(file);
            QVERIFY2(printed.startsWith(head), qPrintable(printed));
            printed = printed.mid(head.size());
        }
        QCOMPARE(printed, out);
        // A row without an error text demands silence on standard error, so a stray warning fails
        // it too. Otherwise the message must hold both the text and the path of the store.
        if (err.isEmpty()) {
            QVERIFY2(said.isEmpty(), qPrintable(said));
        } else {
            QVERIFY2(said.contains(err) && said.contains(file), qPrintable(said));
        }
        // Read, never written or set aside.
        QCOMPARE(bytes_of(file), before);
        // Catches a file that was created, renamed or removed, which the comparison of bytes alone
        // could miss in the rows that have no store.
        QCOMPARE(files(), files_before);
    }
};

// The test itself needs no GUI, so it can run on a machine without a display, like the report it
// starts.
QTEST_GUILESS_MAIN(tst_report_command)

#include "tst_report_command.moc"
