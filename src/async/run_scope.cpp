/*
 * Ends a run once: the flag is set before the signal, so slots see it.
 */
#include "async/run_scope.h"

#include "async/real_clock.h"

run_scope::run_scope(station_clock* clock, QObject* parent)
    : QObject(parent), time(clock ? clock : real_clock::instance()) {}

void run_scope::end() {
    if (ended) {
        return;
    }
    ended = true;
    emit signal_ended();
}
