#pragma once

#include <QMetaType>
#include <QString>

// What the forwarder of the line database is doing, for the status bar and the trace.
struct line_db_state {
    enum class kind { connecting, forwarded, waiting, error };

    kind what = kind::connecting;
    qint64 waiting = 0;  // finished runs not in the line database yet
    qint64 sent = 0;     // runs forwarded since the station started
    qint64 bytes = 0;    // the batches' bytes sent since (the statements' parameters)
    QString reason;      // of an error

    // For the operator.
    QString text() const;
    bool operator==(const line_db_state& o) const {
        return what == o.what && waiting == o.waiting && reason == o.reason;
    }
    bool operator!=(const line_db_state& o) const { return !(*this == o); }
};

Q_DECLARE_METATYPE(line_db_state)
