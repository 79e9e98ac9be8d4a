#pragma once

#include <QElapsedTimer>

#include "async/station_clock.h"

// The station's clock: precise timers that never end early. Qt rounds and may wake a timer a little
// before its time; a timer woken early is armed again for what is left.
class real_clock : public station_clock {
    Q_OBJECT

public:
    explicit real_clock(QObject* parent = nullptr);

    qint64 now_ms() const override;
    clock_timer* make_timer(QObject* parent) override;

    // The clock of the station, owned by the application object; made on first use.
    static real_clock* instance();

private:
    QElapsedTimer since;
};
