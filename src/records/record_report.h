#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "records/record_period.h"
#include "records/run_record.h"
#include "records/run_statistics.h"

// The records as text: the summary of a period and one CSV line per run.
namespace record_report {

QString csv_header();
QString csv_line(const run_record& run);
// The header and a line per run, each ended by a newline.
QString csv(const QList<run_record>& runs);
// Written whole or not at all; false with *error on failure.
bool write_csv(const QString& file, const QList<run_record>& runs, QString* error);
// The figures of the period, several lines.
QString summary(const run_statistics& s, const record_period& period);

}  // namespace record_report
