// A station's recorder in a process of its own, for the test that kills it during a run: it records a
// whole run, then a second one up to the middle of its third step, says so and waits to be killed.

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cstdio>

#include "records/run_recorder.h"
#include "records/station_records.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    QString message;
    run_recorder* rec = station_records::open(QString::fromLocal8Bit(argv[1]), 730,
                                              QDateTime::currentMSecsSinceEpoch(), &app, &message);
    if (!rec->store()) {
        return 3;
    }
    run_record header;
    header.role = QStringLiteral("calibration");
    header.modem = 1000001;
    rec->begin(header);
    rec->step_started(2, QStringLiteral("Старт"));
    rec->step_ended(step_result::done);
    rec->finish(run_outcome::passed, QString(), true);

    header.modem = 1000002;
    rec->begin(header);
    rec->step_started(2, QStringLiteral("Старт"));
    rec->step_ended(step_result::done);
    rec->step_started(5, QStringLiteral("Измерение"));
    rec->record({measure::within(QStringLiteral("UA"), 230.1, 229, 231)});
    rec->step_ended(step_result::done);
    rec->step_started(7, QStringLiteral("Тест реле"));
    rec->record(measure::relay_open(0, 0, 0, 0.1));
    std::printf("running\n");
    std::fflush(stdout);
    // Killed here.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });
    return app.exec();
}
