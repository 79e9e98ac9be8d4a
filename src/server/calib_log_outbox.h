#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkReply;
class QTimer;
class latest_file;
class web_nam;

// Calibration-log lines on their way to the production server. Lines go out in order, one request at a
// time and without waiting for it; a line the server has not accepted (no answer, time-out, a status
// other than 200) stays first in line and is sent again after a pause that grows with each failure, and
// at once when a new line comes. Every line not yet accepted is also kept in a file, written whole and
// synced on the disk thread after every change (the latest change only, when several come at once), so
// that the next start sends what a crash, a kill or a power cut left behind; signal_kept says when.
class calib_log_outbox : public QObject {
    Q_OBJECT

public:
    calib_log_outbox(web_nam* client, const QString& file, QObject* parent = nullptr);
    ~calib_log_outbox() override;

    // "<dir>/<name>.json" gives "<dir>/<name>.outbox.json".
    static QString path_beside(const QString& settings_file);

    // Takes the lines an earlier run kept; they go out before any line posted later. A file that cannot
    // be read is renamed out of the way (trace line) and never written over; false then.
    bool load();
    // Queues one line; it is sent when every line before it has been accepted.
    void post(quint32 modem, const QString& text);

    // Lines not yet accepted, the one in flight included.
    int pending() const { return queue.size(); }
    QString file_path() const { return path; }
    // The pause after the first failure, doubled after each further one up to longest_ms.
    void set_retry_delays(int first_ms, int longest_ms);
    // On: the first line the server does not take halts the outbox instead of being tried again
    // (signal_refused, once). A halted outbox sends nothing more; every line stays in the file for the
    // next start.
    void set_halt_on_refusal(bool on) { halt_on_refusal = on; }
    void halt();
    bool is_halted() const { return halted; }

    // Blocks until the file holds the latest lines: for tests and the end of the program.
    void wait_for_file();

signals:
    // The server has accepted every line.
    void signal_drained();
    // The file on the disk holds every line not yet accepted, `lines` of them, for good.
    void signal_kept(int lines);
    // A line was not accepted and the outbox halted (only with set_halt_on_refusal).
    void signal_refused();

private:
    struct line {
        quint32 modem = 0;
        QString text;
        qint64 time_ms = 0;  // when it was posted
    };

    void send_first();
    void on_finished(QNetworkReply* reply);
    void retry_later();
    void save();
    // Renames an unreadable file out of the way; false when that failed too.
    bool set_aside(const QString& why);

    QPointer<web_nam> client;
    QString path;
    QList<line> queue;
    QPointer<QNetworkReply> in_flight;
    QTimer* retry = nullptr;
    int first_delay_ms = 1000;
    int longest_delay_ms = 60000;
    int next_delay_ms = 1000;
    // False while an unreadable file could not be moved away: it is never written over.
    bool file_writable = true;
    bool halt_on_refusal = false;
    bool halted = false;
    latest_file* file = nullptr;
    quint64 changes = 0;
    int kept_count = 0;
};
