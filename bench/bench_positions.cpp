// A bench of several positions at line speed: meters per hour with 1, 2, 4 and 8 positions against one
// reference meter, on an isolated and on a series circuit; the longest time the station's event loop
// gave nothing else a turn with 8 positions; and the station's CPU time per calibrated meter. The meters
// are station_sim's (--positions, --circuit, --line-rate 9600) in a process of their own, so that
// what is measured is the station's side alone: the bench core, the positions' sequences, the shared
// reference and the server client, on the real clock, in this process.

#include <sys/resource.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <ctime>

#include "child_process.h"
#include "link/serial_link.h"
#include "logging/trace.h"
#include "records/run_record.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "station/calib_bench.h"

namespace {

struct result {
    bool ok = false;
    int passed = 0;
    double cycle_s = 0;
    double gap_cpu_ms = 0;
    double gap_wall_ms = 0;
    double cpu_s = 0;
    double relay_s = 0;  // the longest relay test of a position, from its start to the next step's
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop until done() or the limit; false at the limit.
bool run_until(const std::function<bool()>& done, int limit_ms) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return done();
}

result one_bench(int positions, const QString& circuit, int rate) {
    result out;
    QTemporaryDir dir;
    // The demo's bench without its links: the demo's folder is not touched, the ptys are named below.
    QFile demo(QStringLiteral(TARVEL_BENCHES_DIR "/demo_three_phase.json"));
    demo.open(QIODevice::ReadOnly);
    QJsonObject bench_object = QJsonDocument::fromJson(demo.readAll()).object();
    QJsonArray meters = bench_object.value(QStringLiteral("meters")).toArray();
    for (QJsonValueRef m : meters) {
        QJsonObject o = m.toObject();
        o.remove(QStringLiteral("link"));
        m = o;
    }
    bench_object.insert(QStringLiteral("meters"), meters);
    const QString bench_file = dir.filePath(QStringLiteral("bench.json"));
    QFile out_file(bench_file);
    if (!out_file.open(QIODevice::WriteOnly) || out_file.write(QJsonDocument(bench_object).toJson()) <= 0) {
        return out;
    }
    out_file.close();
    child_process sim;
    sim.setProgram(QStringLiteral(TARVEL_BIN_DIR "/station_sim"));
    sim.setArguments({QStringLiteral("--bench"), bench_file, QStringLiteral("--positions"),
                      QString::number(positions), QStringLiteral("--circuit"), circuit,
                      QStringLiteral("--line-rate"), QString::number(rate), QStringLiteral("--server"),
                      QStringLiteral("--seed"), QStringLiteral(TARVEL_SEED_FILE), QStringLiteral("--data"),
                      dir.filePath(QStringLiteral("standin")), QStringLiteral("--log_level"),
                      QStringLiteral("0")});
    QByteArray seen;
    QObject::connect(&sim, &QProcess::readyReadStandardOutput, [&] { seen += sim.readAllStandardOutput(); });
    sim.start();
    if (!run_until([&] { return seen.contains("\nready ") || seen.startsWith("ready "); }, 20000)) {
        std::fprintf(stderr, "station_sim did not start: %s\n", sim.readAllStandardError().constData());
        return out;
    }
    QString url;
    QString ca;
    QStringList ports;  // the reference first, then the positions
    for (const QByteArray& line : seen.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() >= 3 && f[0] == "standin" && f[1] == "url") {
            url = QString::fromUtf8(f[2]);
        } else if (f.size() >= 3 && f[0] == "standin" && f[1] == "ca_file") {
            ca = QString::fromUtf8(f[2]);
        } else if (f.size() >= 5 && f[0] == "meter") {
            ports << QString::fromUtf8(f[3]);
        }
    }
    web_nam client;
    QString error;
    if (!client.configure({{QStringLiteral("server_url"), url}, {QStringLiteral("ca_file"), ca}}, &error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return out;
    }
    server_sign_in sign_in(&client);
    bool signed_in = false;
    QObject::connect(&sign_in, &server_sign_in::signal_signed_in, [&] { signed_in = true; });
    sign_in.slot_attempt(QStringLiteral("operator"), QStringLiteral("operator-demo"));
    if (!run_until([&] { return signed_in; }, 20000)) {
        std::fprintf(stderr, "no sign-in\n");
        return out;
    }
    QVariantMap etalons;
    QFile seed(QStringLiteral(TARVEL_SEED_FILE));
    seed.open(QIODevice::ReadOnly);
    for (const QJsonValue& e : QJsonDocument::fromJson(seed.readAll()).object().value("etalons").toArray()) {
        etalons.insert(QString::number(e.toObject().value("modem_id").toInt()),
                       e.toObject().value("cal").toString());
    }
    QList<meter_link*> links;
    for (int i = 0; i < ports.size(); ++i) {
        links << new serial_link;
    }
    calib_bench station(&client, links, circuit == QLatin1String("series"), nullptr);
    station.setStationId(7);
    station.set_etalons(etalons);
    bool finished = false;
    QObject::connect(&station, &calib_bench::signal_position_ended, [&](int, const run_record& r) {
        out.passed += r.outcome == run_outcome::passed ? 1 : 0;
    });
    QObject::connect(&station, &calib_bench::signal_bench_finished, [&] { finished = true; });
    QHash<int, qint64> relay_began;
    QElapsedTimer since;
    since.start();
    QObject::connect(&station, &calib_bench::signal_step_started, [&](int port, int step) {
        if (step == 7) {
            relay_began.insert(port, since.elapsed());
        } else if (relay_began.contains(port)) {
            out.relay_s = std::max(out.relay_s, double(since.elapsed() - relay_began.take(port)) / 1000.0);
        }
    });

    // The loop probe: a 1 ms timer; the gap is the CPU time of this thread between two of its turns.
    // SHOW_MS: every gap longer than this on standard error, with the time, beside the trace lines.
    const double show_ms = qEnvironmentVariableIntValue("SHOW_MS");
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    double last_cpu = thread_cpu_ms();
    QElapsedTimer wall;
    wall.start();
    qint64 last_wall = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double cpu = thread_cpu_ms();
        const qint64 now = wall.elapsed();
        out.gap_cpu_ms = std::max(out.gap_cpu_ms, cpu - last_cpu);
        if (show_ms > 0 && cpu - last_cpu > show_ms) {
            std::fprintf(stderr, "%s gap %.2f ms of CPU\n",
                         qPrintable(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"))),
                         cpu - last_cpu);
        }
        out.gap_wall_ms = std::max(out.gap_wall_ms, double(now - last_wall));
        last_cpu = cpu;
        last_wall = now;
    });
    const double cpu_before = process_cpu_s();
    QElapsedTimer cycle;
    cycle.start();
    probe.start();
    last_cpu = thread_cpu_ms();
    last_wall = wall.elapsed();
    station.slot_start(ports);
    out.ok = run_until([&] { return finished; }, 600000);
    probe.stop();
    out.cycle_s = double(cycle.elapsed()) / 1000.0;
    out.cpu_s = process_cpu_s() - cpu_before;
    sim.terminate();
    if (!sim.waitForFinished(10000)) {
        sim.kill();
        sim.waitForFinished(5000);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // TRACE_LEVEL: the station's trace lines on standard error (0: none).
    debug_level = qEnvironmentVariableIntValue("TRACE_LEVEL");
    // POSITIONS: the counts to run, "1 2 4 8" unless given; CIRCUITS likewise "isolated series".
    QList<int> counts;
    for (const QString& n : qEnvironmentVariable("POSITIONS", QStringLiteral("1 2 4 8"))
                                .split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        counts << n.toInt();
    }
    const QStringList circuits = qEnvironmentVariable("CIRCUITS", QStringLiteral("isolated series"))
                                     .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const int rate =
        qEnvironmentVariableIntValue("LINE_RATE") > 0 ? qEnvironmentVariableIntValue("LINE_RATE") : 9600;
    std::printf("bench_positions: demo_three_phase.json at %d baud, one run each\n", rate);
    std::printf("%-9s %9s %7s %8s %9s %12s %12s %12s\n", "circuit", "positions", "passed", "cycle_s",
                "meters/h", "gap_cpu_ms", "gap_wall_ms", "cpu_ms/meter");
    int failures = 0;
    for (const QString& circuit : circuits) {
        double one_rate = 0;
        double one_cycle = 0;
        double one_relay = 0;
        for (int n : counts) {
            const result r = one_bench(n, circuit, rate);
            const double per_hour = r.cycle_s > 0 ? double(r.passed) * 3600.0 / r.cycle_s : 0;
            std::printf("%-9s %9d %7d %8.1f %9.0f %12.2f %12.2f %12.1f\n", qPrintable(circuit), n, r.passed,
                        r.cycle_s, per_hour, r.gap_cpu_ms, r.gap_wall_ms,
                        r.passed > 0 ? r.cpu_s * 1000.0 / r.passed : 0.0);
            std::fflush(stdout);
            if (!r.ok || r.passed != n) {
                ++failures;
            }
            if (n == 1) {
                one_rate = per_hour;
                one_cycle = r.cycle_s;
                one_relay = r.relay_s;
            } else if (n == 8) {
                if (circuit == QLatin1String("isolated")) {
                    std::printf("isolated, 8 positions against 8 x one: %.2f (target at least 0.9)\n",
                                one_rate > 0 ? per_hour / (8 * one_rate) : 0.0);
                } else {
                    const double bound = (one_cycle + 7 * one_relay) * 1.1;
                    std::printf(
                        "series, 8 positions: cycle %.1f s against at most %.1f s (one position's %.1f s "
                        "+ 7 relay tests of %.1f s, + 10 %%)\n",
                        r.cycle_s, bound, one_cycle, one_relay);
                }
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
