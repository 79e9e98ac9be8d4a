// Start-up and peak memory of the station against the floor program, side by side in one run: process
// start to sign-in done and to the main window shown (read from the station's trace lines and from the
// floor's standard error), and the peak resident set (VmHWM) once the window is up. Both sign in over TLS
// to the same production-server stand-in on this machine and make the same start-up requests before
// their window is built and shown. Runs alternate between the two programs so that both see the same
// load.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "child_process.h"

namespace {

// Figures of one run, with -1 for "not measured". main takes a negative window_ms as a failed run
// and ends the benchmark, while a negative signed_in_ms or peak_kib is only left out by
// figure::add. The defaults let a runner return early without setting anything.
struct run_result {
    double window_ms = -1;
    double signed_in_ms = -1;
    double peak_kib = -1;
};

// VmHWM of a running process in KiB, -1 when it cannot be read.
double peak_kib(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // A line such as "VmHWM:   81920 kB" loses its six-character label, is trimmed to "81920 kB"
    // and gives 81920 from its first word. A process that has exited has no such line, so the
    // callers read this before they call stop.
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toDouble();
        }
    }
    return -1;
}

// The display both programs show their window on: offscreen, or the X server of DISPLAY (Xvfb).
QString display;

// Environment for both programs, so that they run on the same platform plugin and display.
// Whatever the name says, the choice follows the display variable, which main sets before each
// round of runs.
QProcessEnvironment offscreen() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (display.isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display);
    }
    return env;
}

// An X server of its own for the runs under X; empty when there is none.
QString start_xvfb(child_process* x) {
    x->setStandardErrorFile(QProcess::nullDevice());
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output when it is ready. The process belongs to the caller and has to outlive every
    // run that uses the returned display.
    x->start(
        QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
         QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!x->waitForStarted(5000)) {
        return QString();
    }
    QByteArray out;
    // At most 250 waits of 20 ms, about 5 s. The newline is the sign that the number is complete:
    // stopping at the first bytes could take "1" for "12". "12" and a newline become ":12" below.
    for (int i = 0; i < 250 && !out.contains('\n') && x->state() == QProcess::Running; ++i) {
        x->waitForReadyRead(20);
        out += x->readAllStandardOutput();
    }
    const QByteArray number = out.trimmed();
    return number.isEmpty() ? QString() : QStringLiteral(":") + QString::fromLatin1(number);
}

// Asks first and forces after 3 s. Waiting for the end matters, since a program still closing down
// would share the processor with the next measured run.
void stop(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

// The time of a trace line ("yyyy.MM.dd hh:mm:ss.zzz ..." local time) in ms since 1970, or -1.
qint64 line_time(const QByteArray& line) {
    // The stamp is exactly 23 characters long: 10 for the date, a space and 12 for the time. It is
    // read as local time and turned into the same epoch scale as t0 in run_station.
    const QDateTime t =
        QDateTime::fromString(QString::fromLatin1(line.left(23)), QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"));
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
}

// Time stamp of the first trace line of the station's log folder that ends with `what`, or -1.
qint64 find_trace(const QString& log_dir, const QByteArray& what) {
    const QDir dir(log_dir);
    // A folder that does not exist yet lists no files and gives -1, so run_station can poll from
    // the moment the process starts.
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            // Trimming drops a carriage return that would defeat the comparison of line ends. The
            // untrimmed line goes to line_time, which counts its 23 characters from the first
            // column.
            if (line.trimmed().endsWith(what)) {
                return line_time(line);
            }
        }
    }
    return -1;
}

run_result run_station(const QString& exe, int settle_ms) {
    const QString log_dir = QFileInfo(exe).absolutePath() + QStringLiteral("/log");
    // A line left by the previous run would match at once and give a time before t0. This deletes
    // the log folder beside exe, so exe has to be a copy in a folder of its own, as main makes it.
    QDir(log_dir).removeRecursively();
    child_process p;
    p.setProcessEnvironment(offscreen());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // Wall-clock time, because the other end of the interval is a stamp written by another
    // process; a monotonic timer of this process could not be compared with it.
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    p.start(exe, QStringList());
    run_result r;
    if (!p.waitForStarted(5000)) {
        return r;
    }
    qint64 shown = -1;
    // The 5 ms step does not blur the result, as the time comes from the stamp in the trace line
    // and not from the moment it is found. 2000 sleeps give the station at least 10 s, and its
    // exit ends the wait sooner.
    for (int i = 0; i < 2000 && shown < 0 && p.state() == QProcess::Running; ++i) {
        QThread::msleep(5);
        shown = find_trace(log_dir, "main window shown");
    }
    if (shown >= 0) {
        // Memory taken shortly after the window appears still counts in the peak. window_ms does
        // not grow by this wait, since the time in shown is already fixed.
        QThread::msleep(static_cast<unsigned long>(settle_ms));
        r.window_ms = double(shown - t0);
        const qint64 signed_in = find_trace(log_dir, "signed in");
        r.signed_in_ms = signed_in >= 0 ? double(signed_in - t0) : -1;
        r.peak_kib = peak_kib(p.processId());
    }
    stop(p);
    return r;
}

struct floor_args {
    QString url;
    QString ca;
};

run_result run_floor(const QString& exe, const floor_args& a, int settle_ms) {
    child_process p;
    p.setProcessEnvironment(offscreen());
    // Only standard output is discarded here: the floor program reports its times on standard
    // error, which therefore stays a pipe to this process.
    p.setStandardOutputFile(QProcess::nullDevice());
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    p.start(exe, {QStringLiteral("--url"), a.url, QStringLiteral("--ca"), a.ca, QStringLiteral("--user"),
                  QStringLiteral("operator"), QStringLiteral("--pass"), QStringLiteral("operator-demo")});
    run_result r;
    if (!p.waitForStarted(5000)) {
        return r;
    }
    // The toolkit may write its own lines first.
    QByteArray err;
    qint64 shown = -1;
    qint64 signed_in = -1;
    for (int i = 0; i < 1000 && shown < 0 && p.state() == QProcess::Running; ++i) {
        p.waitForReadyRead(10);
        err += p.readAllStandardError();
        // The whole text so far is split again on each pass, so a line that arrived in pieces is
        // seen once it is joined. With t0 at 1700000000000, "signed in 1700000000100" gives 100 ms
        // from its third word and "shown 1700000000500" gives 500 ms from its second.
        for (const QByteArray& line : err.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (line.startsWith("shown ")) {
                shown = words.value(1).toLongLong();
            } else if (line.startsWith("signed in ")) {
                signed_in = words.value(2).toLongLong();
            } else if (line.startsWith("failed ")) {
                std::fprintf(stderr, "floor program: %s\n", line.constData());
                // Ends the outer loop, because the floor program keeps running after a failed
                // request. shown stays -1, and main reports the run as failed.
                i = 1000;
            }
        }
    }
    if (shown >= 0) {
        QThread::msleep(static_cast<unsigned long>(settle_ms));
        r.window_ms = double(shown - t0);
        r.signed_in_ms = signed_in >= 0 ? double(signed_in - t0) : -1;
        r.peak_kib = peak_kib(p.processId());
    }
    stop(p);
    return r;
}

// The values of one measure over the runs of one platform. With no values the median and both ends
// of the range are 0, so printing needs no special case.
struct figure {
    std::vector<double> values;
    void add(double v) {
        // Drops the -1 of an unmeasured value, which would pull the median and the minimum down. A
        // figure can therefore hold fewer values than there were runs.
        if (v >= 0) {
            values.push_back(v);
        }
    }
    double med() const { return bench::median(values); }
    double lo() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double hi() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void print_row(const char* name, const figure& station, const figure& floor, const char* unit, double scale) {
    // The scale changes only the printed amounts: 81920 KiB with scale 1024 prints as 80.0 MiB.
    // The ratio uses the raw medians, where the scale cancels out; below 1 the station is ahead,
    // and 0 means the floor has no median to divide by.
    std::printf("start  %-40s station %7.1f %s (%.1f-%.1f)  floor %7.1f %s (%.1f-%.1f)  ratio %.2f\n", name,
                station.med() / scale, unit, station.lo() / scale, station.hi() / scale, floor.med() / scale,
                unit, floor.lo() / scale, floor.hi() / scale,
                floor.med() > 0 ? station.med() / floor.med() : 0);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QString bin = QStringLiteral(TARVEL_BIN_DIR);
    QString floor_exe = QStringLiteral(TARVEL_FLOOR_EXE);
    QString seed = QStringLiteral(TARVEL_SEED_FILE);
    int reps = 7;
    int settle_ms = 700;
    // A records store (of a million runs, say) that the station finds beside it in a third kind of run.
    QString big_store;
    const QStringList args = app.arguments();
    // Arguments are read as pairs of name and value. An unknown name is skipped with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--bin")) {
            bin = args[i + 1];
        } else if (args[i] == QLatin1String("--floor")) {
            floor_exe = args[i + 1];
        } else if (args[i] == QLatin1String("--seed")) {
            seed = args[i + 1];
        } else if (args[i] == QLatin1String("--reps")) {
            // Text that is not a number converts to 0 and so becomes one run, which keeps at least
            // one value for the medians.
            reps = std::max(1, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--settle-ms")) {
            settle_ms = std::max(0, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--store")) {
            big_store = args[i + 1];
        }
    }

    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    child_process standin;
    standin.setProcessChannelMode(QProcess::SeparateChannels);
    standin.setStandardErrorFile(QProcess::nullDevice());
    standin.start(bin + QStringLiteral("/station_sim"),
                  {QStringLiteral("--server"), QStringLiteral("--seed"), seed, QStringLiteral("--data"),
                   work.filePath(QStringLiteral("standin"))});
    QByteArray out;
    // The word has to stand at the start of a line, either the first one or one after a newline.
    // The limit is 500 waits of 20 ms, about 10 s; the address and CA file are parsed only after
    // this.
    for (int i = 0; i < 500 && !out.contains("\nready") && !out.startsWith("ready"); ++i) {
        standin.waitForReadyRead(20);
        out += standin.readAllStandardOutput();
    }
    QString url;
    QString ca;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 3 && w[0] == "standin" && w[1] == "url") {
            url = QString::fromUtf8(w[2]);
        } else if (w.size() == 3 && w[0] == "standin" && w[1] == "ca_file") {
            ca = QString::fromUtf8(w[2]);
        }
    }
    if (url.isEmpty() || ca.isEmpty()) {
        std::fprintf(stderr, "the stand-in did not start: %s\n", out.constData());
        stop(standin);
        return 1;
    }

    // The station signs in by itself with the password in its settings file.
    QDir(work.path()).mkpath(QStringLiteral("station"));
    const QString station = work.filePath(QStringLiteral("station/tarvel_calib"));
    // The copy has its own folder for everything the station keeps beside its executable: the log
    // folder that run_station deletes, the settings file and the records store.
    QFile::copy(bin + QStringLiteral("/tarvel_calib"), station);
    QSaveFile settings(station + QStringLiteral(".json"));
    settings.open(QIODevice::WriteOnly);
    settings.write(QStringLiteral("{\"server_url\": \"%1\", \"update_url\": \"%1\", \"telecom_url\": \"%1\", "
                                  "\"ca_file\": \"%2\", \"bs_id\": \"7\", \"users\": {\"operator\": {}}, "
                                  "\"last_user\": \"operator\", \"pass\": \"operator-demo\"}")
                       .arg(url, ca)
                       .toUtf8());
    // Set before commit, so the file with the password appears under its final name already
    // readable by its owner alone.
    settings.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!settings.commit()) {
        std::fprintf(stderr, "cannot write the station's settings file\n");
        stop(standin);
        return 1;
    }

    const QString store_link = station + QStringLiteral(".records.sqlite");
    // Puts the big store beside the station or takes it away. Only a link is made and removed, so
    // the store file itself stays. The -wal and -shm files go as well, because SQLite would
    // otherwise find them beside a different database.
    const auto use_store = [&](bool on) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            QFile::remove(store_link + QLatin1String(suffix));
        }
        if (on) {
            QFile::link(big_store, store_link);
        }
    };
    const floor_args fa{url, ca};
    child_process xvfb;
    const QString x_display = start_xvfb(&xvfb);
    if (x_display.isEmpty()) {
        std::fprintf(stderr, "no Xvfb: the runs under X are left out\n");
    }
    // Offscreen first, then under X, in the same run against the same stand-in.
    QStringList displays{QString()};
    if (!x_display.isEmpty()) {
        displays << x_display;
    }
    for (const QString& where : displays) {
        // Has to be set before the runs, as offscreen() reads it for each process it prepares. The
        // first entry is an empty string, which selects the offscreen plugin.
        display = where;
        const char* platform = display.isEmpty() ? "offscreen" : "Xvfb";
        figure window;
        figure with_store;
        figure signed_in;
        figure peak;
        figure floor_window;
        figure floor_signed_in;
        figure floor_peak;
        // One run of each first, not counted: it fills the file cache for both.
        run_station(station, 0);
        run_floor(floor_exe, fa, 0);
        for (int i = 0; i < reps; ++i) {
            // The run with the store comes right before the plain one in each repetition, so both
            // meet about the same load. The store is unlinked at once, before the plain run
            // starts.
            if (!big_store.isEmpty()) {
                use_store(true);
                const run_result b = run_station(station, settle_ms);
                use_store(false);
                if (b.window_ms < 0) {
                    std::fprintf(stderr, "run %d: the station with the store did not show its window\n", i);
                    stop(standin);
                    return 1;
                }
                with_store.add(b.window_ms);
            }
            const run_result s = run_station(station, settle_ms);
            const run_result f = run_floor(floor_exe, fa, settle_ms);
            // One missing window ends the whole benchmark, so that each median of window times
            // rests on the same number of runs for both programs.
            if (s.window_ms < 0 || f.window_ms < 0) {
                std::fprintf(stderr, "run %d (%s): the %s did not show its window\n", i, platform,
                             s.window_ms < 0 ? "station" : "floor program");
                stop(standin);
                return 1;
            }
            window.add(s.window_ms);
            signed_in.add(s.signed_in_ms);
            peak.add(s.peak_kib);
            floor_window.add(f.window_ms);
            floor_signed_in.add(f.signed_in_ms);
            floor_peak.add(f.peak_kib);
        }
        std::printf("start  %d runs each, median (min-max), %s\n", reps, platform);
        const QByteArray tag = QByteArray(" (") + platform + ")";
        print_row(("start -> main window" + tag).constData(), window, floor_window, "ms", 1);
        print_row(("start -> signed in" + tag).constData(), signed_in, floor_signed_in, "ms", 1);
        print_row(("peak RSS" + tag).constData(), peak, floor_peak, "MiB", 1024);
        // Compares the station with itself: the plain runs of the same round are the base here,
        // not the floor program.
        if (!big_store.isEmpty()) {
            std::printf(
                "start  %-40s with store %7.1f ms (%.1f-%.1f)  without %7.1f ms (%.1f-%.1f)  ratio %.2f\n",
                ("start -> window, big store" + tag).constData(), with_store.med(), with_store.lo(),
                with_store.hi(), window.med(), window.lo(), window.hi(),
                window.med() > 0 ? with_store.med() / window.med() : 0);
        }
    }
    // The state is checked because Xvfb may never have started. A server that started but gave no
    // display number in time is stopped here too.
    if (xvfb.state() == QProcess::Running) {
        stop(xvfb);
    }
    stop(standin);
    return 0;
}
