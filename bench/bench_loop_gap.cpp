// The station's event loop during a whole calibration and a whole inspection at line speed: the real
// station against the production-server stand-in and the virtual meters of the demo benches
// (station_sim --line-rate), with the loop-gap probe loaded into it as a generic plugin. The probe presses
// the connect button and answers the serial-number dialog; this program waits for the end of the run in
// the station's log, then reports the longest time the loop gave nothing else a turn between the press
// and that end, how many such gaps went over 10 ms, and the cycle time. A gap counts by wall time, so a
// thread blocked in a disk sync or a lock shows; the CPU time the station's thread used in the gap is
// printed beside it, and the wall time less the time the thread waited on the run queue for a processor
// ("own": the station's work and its blocking calls, without the load of a shared machine).
//
// Usage: bench_loop_gap [--line-rate BAUD (default 9600, 0: none)] [--reps N] [--role calib|otc|both]
// [--show-ms MS]
// (--show-ms lists every gap above MS with the trace line before it; default 10)
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "child_process.h"

namespace {

constexpr double kGoalMs = 10.0;
constexpr int kRunLimitMs = 240000;

struct role_setup {
    const char* name;
    const char* bench;
    const char* user;
    const char* pass;
    const char* end_marker;  // the trace line that ends the run
};

const role_setup roles[] = {
    {"calibration", "demo_three_phase.json", "operator", "operator-demo", "to_state 0"},
    {"inspection", "inspection.json", "otc", "otc-demo", "ОТК пройдено"},
};

struct run_result {
    bool ok = false;
    double longest_ms = 0;       // the thread's CPU time in the longest gap by CPU time
    double longest_wall_ms = 0;  // the longest gap by wall time: what the operator and the line see
    // The longest by wall time less the run-queue wait: the station's own work and blocking calls, without
    // the time a loaded machine gave the thread no processor.
    double longest_own_ms = 0;
    int over_goal = 0;
    double cycle_s = 0;
};

void stop(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

qint64 line_time(const QByteArray& line) {
    const QDateTime t =
        QDateTime::fromString(QString::fromLatin1(line.left(23)), QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"));
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
}

// Every trace line of the log folder with its time, in order.
std::vector<std::pair<qint64, QByteArray>> trace_lines(const QString& log_dir) {
    std::vector<std::pair<qint64, QByteArray>> lines;
    const QDir dir(log_dir);
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : f.readAll().split('\n')) {
                const qint64 t = line_time(line);
                if (t >= 0) {
                    lines.push_back({t, line});
                }
            }
        }
    }
    return lines;
}

// Time of the first line of the log folder that holds `what`, or -1.
qint64 find_trace(const QString& log_dir, const QByteArray& what) {
    const QDir dir(log_dir);
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.contains(what)) {
                return line_time(line);
            }
        }
    }
    return -1;
}

struct paths {
    QString bin;
    QString benches;
    QString seed;
    QString plugins;
};

// Gaps above this many ms are listed on standard error with the trace line before them.
double show_ms = kGoalMs;

run_result run_once(const paths& p, const role_setup& role, int baud) {
    run_result r;
    QTemporaryDir work;
    if (!work.isValid()) {
        return r;
    }
    child_process sim;
    sim.setStandardErrorFile(work.filePath(QStringLiteral("station_sim.log")));
    QStringList sim_args = {QStringLiteral("--bench"),
                            p.benches + QLatin1Char('/') + QLatin1String(role.bench),
                            QStringLiteral("--server"),
                            QStringLiteral("--seed"),
                            p.seed,
                            QStringLiteral("--data"),
                            work.filePath(QStringLiteral("standin"))};
    if (baud > 0) {
        sim_args << QStringLiteral("--line-rate") << QString::number(baud);
    }
    sim.start(p.bin + QStringLiteral("/station_sim"), sim_args);
    QByteArray out;
    for (int i = 0; i < 500 && !out.contains("ready "); ++i) {
        sim.waitForReadyRead(20);
        out += sim.readAllStandardOutput();
    }
    QString url;
    QString ca;
    QStringList ports;
    QString serial;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 3 && w[0] == "standin" && w[1] == "url") {
            url = QString::fromUtf8(w[2]);
        } else if (w.size() == 3 && w[0] == "standin" && w[1] == "ca_file") {
            ca = QString::fromUtf8(w[2]);
        } else if (w.size() >= 4 && w[0] == "meter") {
            ports << QString::fromUtf8(w[3]);
            if (w[1] == "meter") {
                serial = QString::fromUtf8(w[2]);
            }
        }
    }
    if (url.isEmpty() || ca.isEmpty() || ports.isEmpty()) {
        std::fprintf(stderr, "%s: the simulator did not start: %s\n", role.name, out.constData());
        stop(sim);
        return r;
    }
    // The reference meter on port 1 and the meter on port 2; one meter on port 1 for the inspection.
    const QString port_1 = ports.value(0);
    const QString port_2 = ports.size() > 1 ? ports.value(1) : QString();

    QDir(work.path()).mkpath(QStringLiteral("station"));
    const QString station = work.filePath(QStringLiteral("station/tarvel_calib"));
    QFile::copy(p.bin + QStringLiteral("/tarvel_calib"), station);
    QSaveFile settings(station + QStringLiteral(".json"));
    settings.open(QIODevice::WriteOnly);
    settings.write(
        QStringLiteral("{\"server_url\": \"%1\", \"update_url\": \"%1\", \"telecom_url\": \"%1\", "
                       "\"ca_file\": \"%2\", \"extra_ports\": [\"%3\", \"%4\"], \"serial_1\": \"%3\", "
                       "\"serial_2\": \"%4\", \"bs_id\": \"7\", \"users\": {\"operator\": {}, "
                       "\"otc\": {}}, \"last_user\": \"%5\", \"pass\": \"%6\"}")
            .arg(url, ca, port_1, port_2, QLatin1String(role.user), QLatin1String(role.pass))
            .toUtf8());
    settings.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!settings.commit()) {
        stop(sim);
        return r;
    }

    const QString gaps = work.filePath(QStringLiteral("gaps.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), p.plugins);
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("tarvel_loop_gap"));
    env.insert(QStringLiteral("TARVEL_LOOP_GAP_FILE"), gaps);
    env.insert(QStringLiteral("TARVEL_LOOP_GAP_SERIAL"), serial);
    child_process st;
    st.setProcessEnvironment(env);
    st.setStandardOutputFile(QProcess::nullDevice());
    st.setStandardErrorFile(work.filePath(QStringLiteral("station.err")));
    st.start(station, QStringList());
    const QString log_dir = work.filePath(QStringLiteral("station/log"));
    const QByteArray marker = QByteArray(role.end_marker);
    if (!st.waitForStarted(5000)) {
        std::fprintf(stderr, "%s: the station did not start\n", role.name);
    }
    qint64 end = -1;
    QElapsedTimer waited;
    waited.start();
    while (end < 0 && waited.elapsed() < kRunLimitMs && st.state() == QProcess::Running) {
        QThread::msleep(200);
        end = find_trace(log_dir, marker);
    }
    stop(st);
    stop(sim);
    QFile g(gaps);
    if (end < 0 || !g.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: the run did not end (no \"%s\" in the station's log)\n", role.name,
                     role.end_marker);
        return r;
    }
    qint64 click = -1;
    struct gap {
        qint64 at;
        double wall_ms;
        double ms;
        double queue_ms;
    };
    std::vector<gap> seen;
    for (const QByteArray& line : g.readAll().split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.value(0) == "click") {
            click = w.value(1).toLongLong();
        } else if (w.value(0) == "gap" && w.size() >= 4) {
            seen.push_back({w[3].toLongLong(), w[1].toDouble(), w[2].toDouble(), w.value(4).toDouble()});
        }
    }
    if (click < 0) {
        std::fprintf(stderr, "%s: the probe did not press the connect button\n", role.name);
        return r;
    }
    const auto lines = trace_lines(log_dir);
    for (const auto& [at, wall_ms, ms, queue_ms] : seen) {
        // A gap is written when it ends: one that began before the press is the start-up's, one that ends
        // just after the end line still belongs to the run.
        const qint64 began = at - qint64(wall_ms);
        if (began < click || at > end + 1000) {
            continue;
        }
        r.longest_ms = std::max(r.longest_ms, ms);
        r.longest_wall_ms = std::max(r.longest_wall_ms, wall_ms);
        r.longest_own_ms = std::max(r.longest_own_ms, std::max(0.0, wall_ms - queue_ms));
        r.over_goal += wall_ms > kGoalMs ? 1 : 0;
        if (wall_ms > show_ms) {
            // Where it was: the last trace line written before the gap began.
            QByteArray before;
            for (const auto& [t, line] : lines) {
                if (t >= began) {
                    break;
                }
                before = line;
            }
            std::fprintf(
                stderr,
                "%s: %.1f ms wall (%.1f ms CPU, %.1f ms waiting for a processor) at +%.3f s, after: %s\n",
                role.name, wall_ms, ms, queue_ms, double(at - click) / 1000.0, before.left(160).constData());
        }
    }
    r.cycle_s = double(end - click) / 1000.0;
    r.ok = true;
    return r;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    paths p{QStringLiteral(TARVEL_BIN_DIR), QStringLiteral(TARVEL_BENCHES_DIR),
            QStringLiteral(TARVEL_SEED_FILE), QStringLiteral(TARVEL_PLUGIN_DIR)};
    int baud = 9600;
    int reps = 1;
    QString which = QStringLiteral("both");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--line-rate")) {
            // 0: bytes pass at once, for the cycle without line time.
            baud = std::max(0, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--reps")) {
            reps = std::max(1, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--show-ms")) {
            show_ms = args[i + 1].toDouble();
        } else if (args[i] == QLatin1String("--role")) {
            which = args[i + 1];
        }
    }
    int failures = 0;
    for (const role_setup& role : roles) {
        if (which != QLatin1String("both") &&
            which != (QLatin1String(role.name) == QLatin1String("calibration") ? QLatin1String("calib")
                                                                               : QLatin1String("otc"))) {
            continue;
        }
        std::vector<double> longest;
        std::vector<double> longest_wall;
        std::vector<double> longest_own;
        std::vector<double> cycles;
        int over = 0;
        for (int i = 0; i < reps; ++i) {
            const run_result r = run_once(p, role, baud);
            if (!r.ok) {
                ++failures;
                continue;
            }
            longest.push_back(r.longest_ms);
            longest_wall.push_back(r.longest_wall_ms);
            longest_own.push_back(r.longest_own_ms);
            cycles.push_back(r.cycle_s);
            over += r.over_goal;
        }
        if (longest.empty()) {
            continue;
        }
        std::printf(
            "loop   %-28s longest gap %6.1f ms wall, %6.1f ms CPU, %6.1f ms own (worst of %d runs)  over "
            "%.0f ms: "
            "%d  cycle %.1f s\n",
            (QString::fromLatin1(role.name) +
             (baud > 0 ? QStringLiteral(", %1 baud").arg(baud) : QStringLiteral(", no line time")))
                .toUtf8()
                .constData(),
            *std::max_element(longest_wall.begin(), longest_wall.end()),
            *std::max_element(longest.begin(), longest.end()),
            *std::max_element(longest_own.begin(), longest_own.end()), int(longest.size()), kGoalMs, over,
            bench::median(cycles));
    }
    return failures == 0 ? 0 : 1;
}
