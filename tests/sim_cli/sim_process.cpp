/*
 * Runs station_sim as a child process and turns its standard output into fields that a test can
 * compare. launch() collects output until the ready line has been parsed, stop() ends the process
 * and parses once more, and run() serves commands that end by themselves. Output accumulates in
 * out_text and err_text, and parse_lines() rebuilds the parsed fields from the whole of out_text
 * on each call, so a line split between two reads needs no state of its own.
 */
#include "sim_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <QElapsedTimer>

QString sim_process::program() {
    return qEnvironmentVariable("TARVEL_BIN_DIR") + QStringLiteral("/station_sim");
}

sim_process::result sim_process::run(const QStringList& args, const QString& dir, int timeout_ms) {
    sim_process p;
    p.setWorkingDirectory(dir);
    p.start(program(), args);
    result r;
    r.finished = p.waitForFinished(timeout_ms);
    if (!r.finished) {
        // The second wait reaps the killed process; what it printed before is still returned
        // below, with normal_exit false because a killed process counts as crashed.
        p.kill();
        p.waitForFinished(5000);
    }
    r.normal_exit = p.exitStatus() == QProcess::NormalExit;
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

sim_process::sim_process(QObject* parent) : child_process(parent) {
    // Messages on standard error must stay out of out_text, where parse_lines() rejects a line it
    // does not know.
    setProcessChannelMode(QProcess::SeparateChannels);
}

sim_process::~sim_process() {
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished(5000);
    }
}

// The setting survives exec and so holds for station_sim itself. The kernel sends the signal when
// the thread that started the child ends.
void sim_process::setupChildProcess() {
    // Runs in the child before exec: no simulator outlives a test that crashed or timed out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool sim_process::launch(const QStringList& args, const QString& dir, QString* why, int timeout_ms) {
    setWorkingDirectory(dir);
    start(program(), args);
    if (!waitForStarted(5000)) {
        *why = QStringLiteral("cannot start %1: %2").arg(program(), errorString());
        return false;
    }
    QElapsedTimer t;
    t.start();
    while (ready_count < 0) {
        // One deadline covers the whole loop: with 20000 ms given and 15000 gone, the next wait
        // lasts 5000 at most.
        const int left = timeout_ms - int(t.elapsed());
        if (left <= 0) {
            *why = report(QStringLiteral("no ready line in time"));
            return false;
        }
        const bool more = waitForReadyRead(left);
        out_text += readAllStandardOutput();
        err_text += readAllStandardError();
        if (!parse_lines(why)) {
            return false;
        }
        // A wait without new output means either a time-out or an ended process. Just the end is
        // reported here; a time-out goes round to the check of the time left. Testing after
        // parse_lines() lets a ready line in the last output still count.
        if (!more && ready_count < 0 && state() == QProcess::NotRunning) {
            *why = report(QStringLiteral("ended before its ready line, exit code %1").arg(exitCode()));
            return false;
        }
    }
    return true;
}

bool sim_process::stop(QString* why, int timeout_ms) {
    terminate();
    if (!waitForFinished(timeout_ms)) {
        kill();
        waitForFinished(5000);
        *why = report(QStringLiteral("still running %1 ms after SIGTERM").arg(timeout_ms));
        return false;
    }
    // Lines printed while shutting down, such as "standin stopped", are picked up here, so the
    // fields must be parsed again before a test looks at them.
    out_text += readAllStandardOutput();
    err_text += readAllStandardError();
    if (!parse_lines(why)) {
        return false;
    }
    if (exitStatus() != QProcess::NormalExit || exitCode() != 0) {
        *why = report(exitStatus() == QProcess::NormalExit
                          ? QStringLiteral("exit code %1 after SIGTERM").arg(exitCode())
                          : QStringLiteral("crashed after SIGTERM"));
        return false;
    }
    return true;
}

// Meter links come first, then DLMS links, each in the order announced; a "-" is left out.
QStringList sim_process::links() const {
    QStringList out;
    for (const meter_line& m : meters) {
        if (m.link != QLatin1String("-")) {
            out << m.link;
        }
    }
    for (const dlms_line& d : dlms) {
        if (d.link != QLatin1String("-")) {
            out << d.link;
        }
    }
    return out;
}

bool sim_process::parse_lines(QString* why) {
    // Each call reads out_text from its start, so without this reset the second call would append
    // every meter twice.
    url.clear();
    ca_file.clear();
    meters.clear();
    dlms.clear();
    // -1 stands for "no ready line yet", since 0 could be a real count.
    ready_count = -1;
    standin_ready = false;
    standin_stopped = false;
    // Text after the last line end may be half a line and waits for the next call: in "standin
    // ready\nmet" the line end is at 13, and "met" is not looked at.
    const int end = out_text.lastIndexOf('\n');
    if (end < 0) {
        return true;
    }
    for (const QByteArray& raw : out_text.left(end).split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // Fields are split at single blanks and counted exactly: "meter a 12 /dev/pts/3 -" has the
        // five a meter line needs, and one blank more makes it an unknown line. An empty line is
        // unknown as well.
        const QStringList f = line.split(QLatin1Char(' '));
        bool ok = true;
        if (f.size() == 3 && f[0] == QLatin1String("standin") && f[1] == QLatin1String("url")) {
            url = f[2];
        } else if (f.size() == 3 && f[0] == QLatin1String("standin") && f[1] == QLatin1String("ca_file")) {
            ca_file = f[2];
        } else if (line == QLatin1String("standin ready")) {
            standin_ready = !url.isEmpty() && !ca_file.isEmpty();
        } else if (line == QLatin1String("standin stopped")) {
            standin_stopped = true;
        } else if (f.size() == 5 && f[0] == QLatin1String("meter")) {
            // toUInt() clears ok when the field is no number, and the line is then refused below
            // like an unknown one.
            meters.append({f[1], f[2].toUInt(&ok), f[3], f[4]});
        } else if (f.size() == 4 && f[0] == QLatin1String("dlms")) {
            dlms.append({f[1], f[2], f[3]});
        } else if (f.size() == 2 && f[0] == QLatin1String("ready")) {
            ready_count = f[1].toInt(&ok);
        } else {
            ok = false;
        }
        if (!ok) {
            *why = report(QStringLiteral("a line of no known form: \"%1\"").arg(line));
            return false;
        }
    }
    return true;
}

QString sim_process::report(const QString& reason) {
    return QStringLiteral("station_sim: %1\n-- stdout:\n%2-- stderr:\n%3")
        .arg(reason, QString::fromUtf8(out_text), QString::fromUtf8(err_text.right(4000)));
}
