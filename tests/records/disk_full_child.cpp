// The station's log and run records on a disk that fills up and then has room again, in a process of
// its own on a small tmpfs (the test mounts it): log lines and a run are written, the disk is filled to
// the last byte, more lines and the rest of the run are written, the filler goes, and one more line and
// one more run follow. It then prints what is on the disk: every log line ("log <line>") and every
// stored run ("run <modem> <outcome> <steps>"), then "done".
//
// Usage: disk_full_child FOLDER

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "logging/Logger.h"
#include "logging/trace.h"
#include "records/record_period.h"
#include "records/record_store.h"
#include "records/run_recorder.h"
#include "records/station_records.h"

namespace {

// Fills the disk of folder to the last byte; false when it did not fill.
bool fill_disk(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    const QByteArray block(4096, 'x');
    while (f.write(block) == block.size()) {
    }
    while (f.write("x", 1) == 1) {
    }
    return true;
}

QList<measure> many_measures() {
    QList<measure> out;
    for (int i = 0; i < 100; ++i) {
        out << measure::note(QStringLiteral("value %1").arg(i), QString(100, QLatin1Char('v')));
    }
    return out;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString filler = folder + QStringLiteral("/filler");
    if (!Logger::initializeLogger(folder + QStringLiteral("/log"), 6, true)) {
        return 3;
    }
    TRACE_EXC << "before the disk filled";
    QString message;
    run_recorder* rec = station_records::open(folder + QStringLiteral("/r.sqlite"), 730,
                                              QDateTime::currentMSecsSinceEpoch(), &app, &message);
    rec->set_retry_ms(50);
    int warnings = 0;
    QObject::connect(rec, &run_recorder::signal_warning, &app, [&warnings] { ++warnings; });
    run_record header;
    header.role = QStringLiteral("calibration");
    header.modem = 1000001;
    rec->begin(header);
    rec->step_started(2, QStringLiteral("Старт"));
    rec->step_ended(step_result::done);
    rec->wait_for_store();

    if (!fill_disk(filler)) {
        return 4;
    }
    for (int i = 0; i < 200; ++i) {
        TRACE_EXC << "while the disk was full" << i << QString(60, QLatin1Char('-'));
    }
    for (int step = 3; step < 6; ++step) {
        rec->step_started(step, QStringLiteral("шаг %1").arg(step));
        rec->record(many_measures());
        rec->step_ended(step_result::done);
    }
    rec->finish(run_outcome::passed, QString(), true);
    rec->wait_for_store();

    QFile::remove(filler);
    TRACE_EXC << "after the disk had room again";
    // The run that ended on the full disk is written by the retry, without a new run.
    int kept_runs = 0;
    QObject::connect(rec, &run_recorder::signal_kept, &app, [&kept_runs](qint64, int steps) {
        if (steps == 4) {
            ++kept_runs;
        }
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (kept_runs > 0) {
            QCoreApplication::exit(0);
        }
    });
    poll.start(10);
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(5); });
    if (app.exec() != 0) {
        std::printf("the owed run was not written\n");
    }
    header.modem = 1000002;
    rec->begin(header);
    rec->step_started(2, QStringLiteral("Старт"));
    rec->step_ended(step_result::done);
    rec->finish(run_outcome::passed, QString(), true);
    rec->wait_for_store();

    const QDir logs(folder + QStringLiteral("/log"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile f(logs.filePath(name));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : f.readAll().split('\n')) {
                std::printf("log %s\n", line.constData());
            }
        }
    }
    const record_period all = record_period::all();
    for (const run_record& r : rec->store()->runs(all.from, all.to, true)) {
        std::printf("run %u %s %d\n", r.modem, qPrintable(run_texts::outcome_name(r.outcome)),
                    int(r.steps.size()));
    }
    std::printf("warnings %d\ndone\n", warnings);
    std::fflush(stdout);
    delete rec;
    Logger::shutdownLogger();
    return 0;
}
