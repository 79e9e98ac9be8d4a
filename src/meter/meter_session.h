#pragma once

#include <QObject>

// One stretch of work with the meters, from a connection to its stop. A stop, a new connection or the
// application quitting ends it; every meter wait and pause bound to it then returns at once, and the
// code that waited finds it ended and goes no further.
class meter_session : public QObject {
    Q_OBJECT

public:
    explicit meter_session(QObject* parent = nullptr);

    bool is_ended() const { return ended; }
    // Ends it for good; the first call emits signal_ended.
    void end();

    // A pause of ms milliseconds in a nested event loop; false when the session ended before or
    // during it (or the application is quitting, which ends the session).
    bool pause(int ms);

signals:
    void signal_ended();

private:
    bool ended = false;
};
