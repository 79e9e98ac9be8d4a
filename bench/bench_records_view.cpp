// The statistics view and the report over a store of generated runs shaped as a whole calibration
// writes them (steps and measurements, see records_fill.h) spread over the last 30 days: the time the view
// takes to open showing all of them, and the time `--report` (summary and CSV) takes, in this process and
// as the station's own command. The targets scale with the store: 300 ms, 1 s and 1 s over 100,000 runs,
// 3 s, 5 s and 10 s over 1,000,000.
//
// Usage: bench_records_view [--runs N (default 100000)] [--data FOLDER (kept; default a temporary one)]
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>
#include "child_process.h"

#include "app/dialog_statistics.h"
#include "bench_util.h"
#include "config/station_command_line.h"
#include "records/record_store.h"
#include "records/station_report.h"
#include "records_fill.h"

namespace {

double ms_since(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int runs = 100000;
    QString data;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--runs")) {
            runs = std::max(1, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--data")) {
            data = args[i + 1];
        }
    }
    const bool large = runs > 100000;
    const double view_goal = large ? 3000 : 300;
    const double report_goal = large ? 5000 : 1000;
    const double csv_goal = large ? 10000 : 1000;
    QTemporaryDir dir;
    if (data.isEmpty()) {
        data = dir.filePath(QStringLiteral("data"));
    }
    // The station's own files as a user's: its store where --report looks for it.
    const QString file = data + QStringLiteral("/tarvel_calib/tarvel_calib.records.sqlite");
    QDir().mkpath(QFileInfo(file).absolutePath());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer fill;
    fill.start();
    if (QFileInfo::exists(file)) {
        std::printf("store of %d runs kept from before: %s\n", runs, qPrintable(file));
    } else if (!bench::fill_store(file, runs, now)) {
        std::fprintf(stderr, "cannot generate %s\n", qPrintable(file));
        return 1;
    } else {
        std::printf("generated %d runs in %.0f ms, %.0f bytes per run with their steps\n", runs,
                    ms_since(fill), double(QFileInfo(file).size()) / runs);
    }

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
        "statistics view open over %d runs (30 days): median %.0f ms, max %.0f ms (target <= %.0f ms)\n",
        shown, bench::median(opens), *std::max_element(opens.begin(), opens.end()), view_goal);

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
    bool missed = false;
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
        const double goal = args.contains(QStringLiteral("--csv")) ? csv_goal : report_goal;
        std::printf("tarvel_calib %s over %d runs: %.0f ms, exit %d %s (target <= %.0f ms)\n",
                    qPrintable(args.join(' ')), runs, ms, station.exitCode(),
                    station.readAllStandardError().trimmed().constData(), goal);
        missed = missed || ms > goal;
    }
    return bench::median(opens) <= view_goal && !missed ? 0 : 1;
}
