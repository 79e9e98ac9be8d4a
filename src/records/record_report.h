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

// One run in full for a reader: who, when and how it ended, then each step with its times and result and
// each measurement with its reference, limits and verdict. Several lines, each ended by a newline.
QString detail(const run_record& run);
// The runs' measurements as CSV: the header and one line per measurement (a step without any has one
// line with the measurement fields empty).
QString measures_csv(const QList<run_record>& runs);
// Where and why a run that did not pass ended: "step: reason", the step once when the reason names it
// already; empty for a passed run.
QString failure_text(const run_record& run);
// A measurement's limits as one text: "a .. b", ">= a", "<= b" or empty.
QString limits_text(const measure& m);
QString verdict_name(measure::verdict v);

}  // namespace record_report
