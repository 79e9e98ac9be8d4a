#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

// Ends the event loop on SIGINT or SIGTERM, so a stand-in killed by a script still closes its store.
// The handler only writes one byte to a socket pair; the quit happens on the event loop. One instance
// at a time; the previous handlers come back with its destruction.
class quit_on_signal : public QObject {
    Q_OBJECT

public:
    explicit quit_on_signal(QObject* parent = nullptr);
    ~quit_on_signal() override;

    bool active() const { return notifier_ != nullptr; }

private slots:
    void slot_signal_arrived();

private:
    static void handler(int sig);

    QSocketNotifier* notifier_ = nullptr;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};
