#pragma once

#include <QString>

#include "records/record_period.h"

class QSqlDatabase;

// The line's reports over the line database: nothing here needs a display.
namespace line_db_report {

// Runs, passed, yield and the passed runs' cycle time (median and 90th percentile at their nearest rank,
// in tenths of a second) by station, role, position and meter family over the runs started in the
// period, and the failures by step. false with *error.
bool line(QSqlDatabase& db, const record_period& period, bool csv, QString* out, QString* error);
// Every run of one meter on every station in the order they started, with each step's measurements
// and verdicts.
bool history(QSqlDatabase& db, quint32 modem, bool csv, QString* out, QString* error);
// Meters inspected in the period without a passed calibration before; meters whose last passed
// calibration in the period is more than `days` days before now_ms with no inspection within them.
bool trace_gaps(QSqlDatabase& db, const record_period& period, int days, qint64 now_ms, bool csv,
                QString* out, QString* error);

}  // namespace line_db_report
