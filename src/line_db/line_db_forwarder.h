#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <memory>

#include "line_db/line_db_state.h"

class QTimer;
class line_db_connection;

// Sends the station's finished runs from its records file to the line database, in the order they
// ended, a batch of runs per transaction, and marks them sent in a table of its own in the records
// file. A run's id in the line database is made here once, kept before it is first sent: a batch sent
// again after a failure (the station or the server killed between the two commits) finds its runs
// there and adds nothing. A run id another station holds already gets a new id and is sent again.
// Any failure closes the connection; the next try follows after a growing pause.
//
// Lives in a thread of its own (line_db_link): each connection serves the thread that made it.
class line_db_forwarder : public QObject {
    Q_OBJECT

public:
    struct options {
        QString conninfo;
        QString password_file;
        QString records_file;
        quint32 station = 0;  // the station's number, written to its row in the line database
        int batch = 500;
        int retry_first_ms = 1000;
        int retry_last_ms = 30000;
        int poll_ms = 5000;  // a look for new runs without being woken
    };

    explicit line_db_forwarder(const options& o, QObject* parent = nullptr);
    ~line_db_forwarder() override;

    // Without an event loop (the command line): sends until nothing waits; false with *error at the
    // first failure.
    bool forward_all(QString* error);
    const line_db_state& state() const { return now; }
    // Bytes of the batches sent so far (the statements' parameters).
    qint64 bytes_sent() const { return now.bytes; }

public slots:
    void slot_start();
    // A run has ended: look soon.
    void slot_wake();
    // Closes the connections; nothing more is sent.
    void slot_stop();

signals:
    void signal_state(const line_db_state& state);

private:
    enum class step { idle, more, failed };

    step next(QString* error);
    void cycle();
    void schedule(int ms);
    void set_state(line_db_state::kind what, const QString& reason = QString());
    bool open_local(QString* error);
    void close_local();
    bool open_line(QString* error);
    bool scan(QString* error);
    bool send_batch(QString* error);

    options o;
    QTimer* timer;
    std::unique_ptr<line_db_connection> line;
    QString local;  // the records file's connection name
    bool local_open = false;
    bool has_position = false;
    bool stopped = false;
    std::deque<qint64> queue;
    bool rescan = true;
    int retry_ms = 0;
    line_db_state now;
};
