#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal through a self-pipe, so that the program leaves its
// event loop and cleans up (ptys, links) instead of dying in the handler. One per process.
class unix_signal_watch : public QObject {
    Q_OBJECT

public:
    explicit unix_signal_watch(QObject* parent = nullptr);
    // Puts the default handlers back.
    ~unix_signal_watch() override;

    bool ok() const { return notifier_ != nullptr; }

signals:
    void signal_caught(int signo);

private slots:
    void slot_readable();

private:
    static void handler(int signo);
    static int pipe_[2];

    QSocketNotifier* notifier_ = nullptr;
};
