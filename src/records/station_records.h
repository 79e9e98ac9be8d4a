#pragma once

#include <QString>

class QObject;
class run_recorder;

// The station's run records as it starts: the store beside the log folder opened (an unreadable one
// set aside), the runs a killed station left marked interrupted, the old ones pruned.
namespace station_records {

inline constexpr int default_keep_days = 730;

// <folder above the log folder>/<application name>.records.sqlite
QString file_beside_log(const QString& log_folder);

// A recorder over the store in file, once it is open (nothing is kept when it cannot be opened).
// *message: for the operator when the file was set aside or cannot be opened, else empty.
run_recorder* open(const QString& file, int keep_days, qint64 now_ms, QObject* parent, QString* message);
// The same without waiting: the store is opened and checked on the disk thread, runs may begin at once,
// and the recorder's signal_warning carries the message when the check ends.
run_recorder* open_in_background(const QString& file, int keep_days, qint64 now_ms, QObject* parent);

}  // namespace station_records
