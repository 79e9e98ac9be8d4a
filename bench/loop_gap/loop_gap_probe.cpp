#include "loop_gap_probe.h"

#include <QApplication>
#include <QDateTime>
#include <QInputDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <ctime>

namespace {

constexpr int kPeriodMs = 1;
constexpr qint64 kReportAboveNs = 2000000;
constexpr int kOperatorMs = 200;

// CPU time of this thread: a gap the thread spent off the processor (a loaded machine) is not the
// station's doing.
qint64 thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Time this thread waited on the run queue for a processor (the second field of its schedstat): a gap
// spent there is the machine's load, one spent neither there nor on the processor is a blocking call.
qint64 thread_wait_ns() {
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toLongLong();
}

}  // namespace

loop_gap_probe::loop_gap_probe(QObject* parent) : QObject(parent) {
    out.setFileName(QString::fromLocal8Bit(qgetenv("TARVEL_LOOP_GAP_FILE")));
    if (!out.fileName().isEmpty()) {
        out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }
    serial = qEnvironmentVariableIntValue("TARVEL_LOOP_GAP_SERIAL");
    auto* tick = new QTimer(this);
    tick->setTimerType(Qt::PreciseTimer);
    connect(tick, &QTimer::timeout, this, &loop_gap_probe::slot_tick);
    tick->start(kPeriodMs);
    auto* look = new QTimer(this);
    connect(look, &QTimer::timeout, this, &loop_gap_probe::slot_operator);
    look->start(kOperatorMs);
    clock.start();
    write_line("probe " + QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
}

void loop_gap_probe::write_line(const QByteArray& line) {
    if (out.isOpen()) {
        out.write(line + '\n');
    }
}

void loop_gap_probe::slot_tick() {
    const qint64 now = clock.nsecsElapsed();
    const qint64 cpu = thread_cpu_ns();
    const qint64 wait = thread_wait_ns();
    if (last_ns >= 0) {
        const qint64 late = now - last_ns - qint64{kPeriodMs} * 1000000;
        if (late > kReportAboveNs) {
            // The CPU part counts the whole interval: the loop ran the station's work for that long.
            write_line("gap " + QByteArray::number(double(late) / 1e6, 'f', 2) + ' ' +
                       QByteArray::number(double(cpu - last_cpu_ns) / 1e6, 'f', 2) + ' ' +
                       QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' +
                       QByteArray::number(double(wait - last_wait_ns) / 1e6, 'f', 2));
        }
    }
    last_ns = now;
    last_cpu_ns = cpu;
    last_wait_ns = wait;
}

void loop_gap_probe::slot_operator() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!clicked && qobject_cast<QMainWindow*>(w) && w->isVisible()) {
            auto* button = w->findChild<QPushButton*>(QStringLiteral("pushButton_connect"));
            if (button && button->isEnabled()) {
                clicked = true;
                write_line("click " + QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
                button->click();
            }
        }
        auto* dialog = qobject_cast<QInputDialog*>(w);
        if (dialog && dialog->isVisible() && serial > 0) {
            dialog->setIntValue(serial);
            dialog->accept();
            write_line("serial " + QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
            ++answered;
        }
    }
}
