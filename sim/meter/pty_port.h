#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// A pseudo-terminal that stands for one serial port of a virtual meter. The station opens the
// slave side (or the symbolic link made to it); this object reads and writes the master side.
// It keeps the slave open itself so that the master never sees a hang-up between the station's
// sessions, and drops bytes that nobody reads, as a closed serial port would.
class pty_port : public QObject {
    Q_OBJECT

public:
    explicit pty_port(QObject* parent = nullptr);
    ~pty_port() override;

    // Opens the pty in raw mode at 9600 baud and, when link is not empty, makes a symbolic link
    // there (replacing an older symbolic link, never any other file). False with a reason.
    bool open(const QString& link, QString* error);

    QString slave_path() const { return slave_path_; }
    QString link_path() const { return link_path_; }

    // Writes as much as the line takes now; false when bytes were dropped.
    bool write(const QByteArray& bytes);

signals:
    void signal_received(QByteArray data);

private slots:
    void slot_readable();
    void slot_drop_unread();

private:
    void close_all();

    int master_ = -1;
    int slave_ = -1;
    QString slave_path_;
    QString link_path_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* unread_timer_ = nullptr;
    int unread_before_ = 0;
    qint64 written_since_check_ = 0;
};
