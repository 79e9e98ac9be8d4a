// A station's recorder in a process of its own, for the test that kills it during a run: it records a
// whole run, then a second one of the role given through the steps before the one given, starts that one,
// says "running" once the recorder reports its start kept, and waits to be killed.
//
// Usage: records_child FILE [calibration|inspection] [STEP_INDEX]

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cstdio>

#include "records/run_recorder.h"
#include "records/station_records.h"
#include "station/step_labels.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    const QString role = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("calibration");
    const QList<QPair<int, QString>> plan =
        role == QLatin1String("inspection") ? step_labels::inspection() : step_labels::calibration();
    const int cut = argc > 3 ? QString::fromLatin1(argv[3]).toInt() : 2;
    if (cut < 0 || cut >= plan.size()) {
        return 2;
    }
    QString message;
    run_recorder* rec = station_records::open(QString::fromLocal8Bit(argv[1]), 730,
                                              QDateTime::currentMSecsSinceEpoch(), &app, &message);
    if (!rec->store()) {
        return 3;
    }
    run_record header;
    header.role = role;
    header.modem = 1000001;
    rec->begin(header);
    rec->step_started(plan.first().first, plan.first().second);
    rec->step_ended(step_result::done);
    rec->finish(run_outcome::passed, QString(), true);

    header.modem = 1000002;
    rec->begin(header);
    for (int i = 0; i < cut; ++i) {
        rec->step_started(plan.at(i).first, plan.at(i).second);
        rec->record({measure::within(QStringLiteral("UA"), 230.1, 229, 231)});
        rec->step_ended(step_result::done);
    }
    const int running = plan.at(cut).first;
    rec->step_started(running, plan.at(cut).second);
    rec->record(measure::relay_open(0, 0, 0, 0.1));
    // The first run's reports come first.
    QObject::connect(rec, &run_recorder::signal_kept, &app,
                     [cut, first = qint64(-1)](qint64 id, int steps) mutable {
                         if (first < 0) {
                             first = id;
                         }
                         if (id != first && steps == cut + 1) {
                             std::printf("running\n");
                             std::fflush(stdout);
                         }
                     });
    // Killed here.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });
    return app.exec();
}
