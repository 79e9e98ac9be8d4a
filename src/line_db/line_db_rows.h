#pragma once

#include <QObject>
#include <QString>
#include <QVector>

#include "records/record_period.h"
#include "records/record_store.h"

class QThread;

// The fields the statistics read of the line's runs in a period, fetched in a thread of its own with a
// connection of its own: a window asking for them never waits. A newer fetch makes an older result go
// unheard.
class line_db_rows : public QObject {
    Q_OBJECT

public:
    line_db_rows(const QString& conninfo, const QString& password_file, QObject* parent = nullptr);
    // Waits for a fetch under way.
    ~line_db_rows() override;

    void fetch(const record_period& period);

    // The same in the calling thread; false with *error.
    static bool read(const QString& conninfo, const QString& password_file, const record_period& period,
                     QVector<run_row>* rows, QString* error);

signals:
    // error empty: rows are the period's.
    void signal_rows(const QVector<run_row>& rows, const QString& error);

private:
    void start_next();

    QString conninfo;
    QString password_file;
    QThread* worker = nullptr;
    int asked = 0;
    record_period pending;
    bool has_pending = false;
};
