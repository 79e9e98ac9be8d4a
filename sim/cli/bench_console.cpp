/*
 * Reads text commands from standard input inside the Qt event loop and applies them to a running
 * bench. Bytes collect in a buffer until a newline arrives; each non-empty line then goes to
 * run(), which changes the load or one meter and returns the answer line that is printed. run()
 * uses nothing but the bench, so it also works without start().
 */
#include "sim/cli/bench_console.h"

#include <unistd.h>
#include <QDateTime>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <cerrno>

#include "sim/meter/meter_bench.h"

namespace {

constexpr int kMaxLine = 1024;

const char kHelp[] =
    "ok commands: event METER CODE | fault METER NAME on|off | telesignal METER 0|1 VALUE | "
    "load voltage|current|phi|frequency VALUE";

}  // namespace

bench_console::bench_console(meter_bench* bench, QObject* parent) : QObject(parent), bench_(bench) {}

void bench_console::start() {
    // A second notifier on the same descriptor would call slot_readable() twice for the same
    // input.
    if (notifier_) {
        return;
    }
    notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &bench_console::slot_readable);
}

void bench_console::slot_readable() {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // Zero is the end of input, a negative value any other read error. An enabled notifier would
    // keep firing on either, so it is switched off.
    if (n <= 0) {
        notifier_->setEnabled(false);  // end of input: the bench runs on
        return;
    }
    pending_.append(buf, int(n));
    int end = 0;
    // One read can bring several lines or a part of one: "help\nlo" answers help and leaves "lo"
    // for the next read.
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
        pending_.remove(0, end + 1);
        if (!line.isEmpty()) {
            QTextStream(stdout) << run(line) << '\n' << Qt::flush;
        }
    }
    // Checked once the complete lines are taken out, so just the unfinished rest counts towards
    // the limit.
    if (pending_.size() > kMaxLine) {
        pending_.clear();
        QTextStream(stdout) << "error: line too long\n" << Qt::flush;
    }
}

QString bench_console::run(const QString& line) {
    const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (w.isEmpty() || w[0] == QLatin1String("help")) {
        return QString::fromLatin1(kHelp);
    }
    bool ok = false;
    if (w[0] == QLatin1String("load") && w.size() == 3) {
        const double v = w[2].toDouble(&ok);
        if (!ok) {
            return QStringLiteral("error: not a number: %1").arg(w[2]);
        }
        // A known name sets the value in all phases alike; an unknown one leaves them as they are
        // and is refused below.
        for (bench_load::phase& p : bench_->load().phases) {
            if (w[1] == QLatin1String("voltage")) {
                p.voltage = v;
            } else if (w[1] == QLatin1String("current")) {
                p.current = v;
            } else if (w[1] == QLatin1String("phi")) {
                p.phi = v;
            }
        }
        if (w[1] == QLatin1String("frequency")) {
            bench_->load().frequency = v;
        } else if (w[1] != QLatin1String("voltage") && w[1] != QLatin1String("current") &&
                   w[1] != QLatin1String("phi")) {
            return QStringLiteral("error: unknown load value %1").arg(w[1]);
        }
        return QStringLiteral("ok load %1 %2").arg(w[1]).arg(v);
    }
    if (w.size() < 3) {
        return QStringLiteral("error: unknown command (try help)");
    }
    // load is handled above because it names no meter; from here on the second word must be one
    // the bench can find.
    virtual_meter* m = bench_->find(w[1]);
    if (!m) {
        return QStringLiteral("error: no meter %1").arg(w[1]);
    }
    if (w[0] == QLatin1String("event") && w.size() == 3) {
        const uint code = w[2].toUInt(&ok);
        // Checked before the cast to quint8, which would turn 256 into 0.
        if (!ok || code > 255) {
            return QStringLiteral("error: event code 0..255 needed");
        }
        m->trigger_event(quint8(code), meter_bench::now_ms());
        return QStringLiteral("ok event %1 %2").arg(m->name()).arg(code);
    }
    if (w[0] == QLatin1String("fault") && w.size() == 4) {
        meter_fault f;
        if (!meter_faults::from_name(w[2], &f) ||
            (w[3] != QLatin1String("on") && w[3] != QLatin1String("off"))) {
            return QStringLiteral("error: fault NAME on|off needed (%1)")
                .arg(meter_faults::names().join(' '));
        }
        m->faults().set(f, w[3] == QLatin1String("on"));
        return QStringLiteral("ok fault %1 %2 %3").arg(m->name(), w[2], w[3]);
    }
    if (w[0] == QLatin1String("telesignal") && w.size() == 4) {
        const uint word = w[2].toUInt(&ok);
        bool ok2 = false;
        // Base 0 lets the value be written as 16 or 0x10, while the word index is read as decimal.
        const uint value = w[3].toUInt(&ok2, 0);
        if (!ok || !ok2 || word > 1) {
            return QStringLiteral("error: telesignal METER 0|1 VALUE needed");
        }
        m->set_telesignal(int(word), value);
        return QStringLiteral("ok telesignal %1 %2 %3").arg(m->name()).arg(word).arg(value);
    }
    return QStringLiteral("error: unknown command (try help)");
}
