#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "records/measure.h"

// How a step of a run ended, as the record keeps it.
enum class step_result { running, done, failed, stopped };

// One step of a run: its number in the sequence's table, its name for the operator, its times
// (milliseconds since 1970, UTC) and its measurements.
struct step_record {
    int number = 0;
    QString name;
    qint64 started = 0;
    qint64 ended = 0;
    step_result result = step_result::running;
    QList<measure> measures;
};

// How a run ended.
enum class run_outcome {
    running,      // not ended yet
    passed,       //
    failed,       // at a step, with its reason
    cancelled,    // by the operator
    lost,         // the meter or its port went silent
    server,       // the server failed or refused the record
    interrupted,  // the station ended during the run (found at the next start)
};

// The record of one calibration or inspection of one meter.
struct run_record {
    qint64 id = 0;  // the store's key; 0 until stored
    QString role;   // "calibration" or "inspection"
    quint32 station = 0;
    QString operator_name;
    quint32 modem = 0;
    QString hardware;
    QString software;
    QString family;
    quint32 reference = 0;  // the reference meter's modem, 0: none
    int position = 0;       // the port of the bench the meter sat on (1 and up), 0: the two-port station
    qint64 started = 0;
    qint64 ended = 0;
    QList<step_record> steps;
    run_outcome outcome = run_outcome::running;
    int failed_step = -1;
    QString failed_step_name;
    QString reason;
    bool server_record = false;  // the server took the record (status 4 or 5)

    double seconds() const { return ended > started ? double(ended - started) / 1000.0 : 0.0; }
};

Q_DECLARE_METATYPE(run_record)

namespace run_texts {

inline const char* const calibration = "calibration";
inline const char* const inspection = "inspection";

QString outcome_name(run_outcome o);
// The outcome of a stored name; running for a name it does not know.
run_outcome outcome_of(const QString& name);
QString result_name(step_result r);
step_result result_of(const QString& name);
// For the operator.
QString outcome_label(run_outcome o);

}  // namespace run_texts
