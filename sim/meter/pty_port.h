#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// A pseudo-terminal that stands for one serial port of a virtual meter. The station opens the
// slave side (or the symbolic link made to it); this object reads and writes the master side.
// It keeps the slave open itself so that the master never sees a hang-up between the station's
// sessions, and drops bytes that nobody reads, as a closed serial port would.
//
// With a line rate every byte takes its line time (ten bits: start, eight data, stop) in each direction:
// bytes written here reach the station, and bytes the station writes reach signal_received, one line
// time after the one before, each direction on its own.
class pty_port : public QObject {
    Q_OBJECT

public:
    explicit pty_port(QObject* parent = nullptr);
    ~pty_port() override;

    // Opens the pty in raw mode at 9600 baud and, when link is not empty, makes a symbolic link
    // there (replacing an older symbolic link, never any other file). False with a reason.
    bool open(const QString& link, QString* error);

    // Line rate of the ports opened after this call, in baud; 0 passes bytes at once.
    static void set_default_line_rate(int baud);
    static int default_line_rate();

    // Line rate of this port from now on, in baud; 0 passes bytes at once.
    void set_line_rate(int baud);
    int line_rate() const { return baud_; }

    QString slave_path() const { return slave_path_; }
    QString link_path() const { return link_path_; }

    // Without a line rate: writes as much as the line takes now, false when bytes were dropped. With
    // one: queues the bytes behind those still on the line (true), each written when its time is due.
    bool write(const QByteArray& bytes);

signals:
    void signal_received(QByteArray data);

private slots:
    void slot_readable();
    void slot_drop_unread();
    void slot_pace();

private:
    // Bytes waiting for their line time in one direction: the first one is through at due_ns.
    struct paced {
        QByteArray bytes;
        qint64 due_ns = 0;
        qint64 free_ns = 0;  // when the line of this direction is idle again
    };

    void close_all();
    bool write_now(const char* bytes, int size);
    // Puts bytes on the line behind those already on it.
    void enqueue(paced& line, const char* bytes, int size);
    // Takes the bytes whose line time is over.
    QByteArray take_due(paced& line, qint64 now_ns);
    void arm_pace();

    int master_ = -1;
    int slave_ = -1;
    QString slave_path_;
    QString link_path_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* unread_timer_ = nullptr;
    int unread_before_ = 0;
    qint64 written_since_check_ = 0;
    int baud_ = 0;
    qint64 byte_ns_ = 0;
    QElapsedTimer line_clock_;
    QTimer* pace_timer_ = nullptr;
    paced to_station_;
    paced from_station_;
};
