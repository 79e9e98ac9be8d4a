// The statistics view and the report over a store of 100,000 generated runs spread over the last 30
// days: the time the view takes to open showing all of them, and the time `--report` (summary and CSV)
// takes, in this process and as the station's own command.
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>
#include "child_process.h"

#include "app/dialog_statistics.h"
#include "bench_util.h"
#include "config/station_command_line.h"
#include "records/record_store.h"
#include "records/station_report.h"

namespace {

const char* const kSteps[] = {"Тест реле", "Проверка радио", "Анализ и коррекция", "Тест модуля", "Старт"};
const char* const kFamilies[] = {"0x13 однофазный", "0x34 трёхфазный", "0x32 трёхфазный", "0x19 однофазный"};

bool generate(const QString& file, int runs, qint64 now) {
    {
        record_store store;
        if (store.open(file) != record_store::status::ok) {
            return false;
        }
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_fill"));
    db.setDatabaseName(file);
    if (!db.open()) {
        return false;
    }
    bool ok = db.transaction();
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO runs (started, ended, role, station, operator, modem, hardware, software, family, "
            "reference, outcome, step, step_name, reason, server_record) VALUES (?, ?, 'calibration', 7, "
            "'Иванов', ?, 'HW 0x34', '6.07', ?, 1000004, ?, ?, ?, ?, ?)"));
        QRandomGenerator rnd(17);
        const qint64 span = 30LL * 24 * 3600 * 1000 - 3600 * 1000;
        for (int i = 0; ok && i < runs; ++i) {
            const qint64 started = now - span + span * i / runs;
            const bool passed = rnd.bounded(100) < 92;
            const int step = int(rnd.bounded(5));
            q.addBindValue(started);
            q.addBindValue(started + 60000 + rnd.bounded(90000));
            q.addBindValue(1000000 + i);
            q.addBindValue(QString::fromUtf8(kFamilies[rnd.bounded(4)]));
            q.addBindValue(passed ? QStringLiteral("passed") : QStringLiteral("failed"));
            q.addBindValue(passed ? -1 : step);
            q.addBindValue(passed ? QString() : QString::fromUtf8(kSteps[step]));
            q.addBindValue(passed ? QString()
                                  : QString::fromUtf8(kSteps[step]) + QStringLiteral(": причина"));
            q.addBindValue(passed ? 1 : 0);
            ok = q.exec();
        }
    }
    ok = ok && db.commit();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench_fill"));
    return ok;
}

double ms_since(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int runs = 100000;
    QTemporaryDir dir;
    // The station's own files as a user's: its store where --report looks for it.
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString file = data + QStringLiteral("/tarvel_calib/tarvel_calib.records.sqlite");
    QDir().mkpath(QFileInfo(file).absolutePath());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer fill;
    fill.start();
    if (!generate(file, runs, now)) {
        std::fprintf(stderr, "cannot generate %s\n", qPrintable(file));
        return 1;
    }
    std::printf("generated %d runs in %.0f ms, %.0f bytes per run without steps\n", runs, ms_since(fill),
                double(QFileInfo(file).size()) / runs);

    record_store store;
    if (store.open_read_only(file) != record_store::status::ok) {
        return 1;
    }
    std::vector<double> opens;
    int shown = 0;
    for (int rep = 0; rep < 5; ++rep) {
        QElapsedTimer t;
        t.start();
        auto* view = new dialog_statistics(&store);
        view->findChild<QComboBox*>(QStringLiteral("comboBox_period"))->setCurrentIndex(3);  // 30 days
        view->show();
        view->grab();  // painted once, charts included
        opens.push_back(ms_since(t));
        shown = view->figures().runs;
        delete view;
    }
    std::printf(
        "statistics view open over %d runs (30 days): median %.0f ms, max %.0f ms (target <= 300 ms)\n",
        shown, bench::median(opens), *std::max_element(opens.begin(), opens.end()));

    station_command_line cl;
    cl.report = true;
    for (bool csv : {false, true}) {
        cl.csv = csv;
        std::vector<double> t_in;
        for (int rep = 0; rep < 3; ++rep) {
            QString out_text;
            QString err_text;
            QTextStream out(&out_text);
            QTextStream err(&err_text);
            QElapsedTimer t;
            t.start();
            station_report::run_on(file, cl, out, err);
            t_in.push_back(ms_since(t));
        }
        std::printf("report%s in process: median %.0f ms\n", csv ? " --csv" : "", bench::median(t_in));
    }
    double worst_command = 0;
    for (const QStringList& args : {QStringList{"--report"}, QStringList{"--report", "--csv"}}) {
        child_process station;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        station.setProcessEnvironment(env);
        station.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        station.start(QStringLiteral(TARVEL_STATION_EXE), args);
        station.waitForFinished(60000);
        const double ms = ms_since(t);
        worst_command = std::max(worst_command, ms);
        std::printf("tarvel_calib %s: %.0f ms, exit %d %s (target <= 1000 ms)\n", qPrintable(args.join(' ')),
                    ms, station.exitCode(), station.readAllStandardError().trimmed().constData());
    }
    return bench::median(opens) <= 300 && worst_command <= 1000 ? 0 : 1;
}
