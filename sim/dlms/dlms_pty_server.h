#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class dlms_meter_peer;

// The master side of a pseudo-terminal pair, in raw mode: a client opens slave_path() as its serial
// port, and whatever serves the master (a dlms_meter_peer through serve()) sees its bytes unchanged.
// The server keeps the slave open itself, so a client may close and reopen it.
class dlms_pty_server : public QObject {
    Q_OBJECT

public:
    explicit dlms_pty_server(QObject* parent = nullptr);
    ~dlms_pty_server() override;

    // False, with a trace line, when no pair could be made.
    bool open();
    void close();
    QString slave_path() const { return slave_path_; }

    // Bytes from the client go to the peer, the peer's bytes to the client.
    void serve(dlms_meter_peer* peer);

signals:
    void signal_bytes_from_client(QByteArray data);

public slots:
    void slot_bytes_to_client(QByteArray data);

private:
    void read_master();
    void flush();

    int master_ = -1;
    int slave_ = -1;
    QString slave_path_;
    QSocketNotifier* read_notifier_ = nullptr;
    QSocketNotifier* write_notifier_ = nullptr;
    QByteArray out_;  // bytes the pty did not take yet
};
