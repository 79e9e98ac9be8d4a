// How long the station's mandatory pauses really take: pauses of the station clock against a plain
// coarse QTimer of the same length, alternating, on the real event loop. A pause must never end early and
// should end at most 5 ms late; the plain timer shows what the same wait took before.
//
// Usage: bench_pause [REPS] [MS...]   (default 10 repetitions of 2000 and 10000 ms)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "async/real_clock.h"
#include "async/run_scope.h"
#include "async/step_task.h"
#include "async/wait_for_event.h"

namespace {

struct figures {
    double earliest = 1e18;
    double latest = -1e18;
    void add(double late_ms) {
        earliest = std::min(earliest, late_ms);
        latest = std::max(latest, late_ms);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int reps = args.size() > 1 ? qMax(1, args.at(1).toInt()) : 10;
    std::vector<int> lengths;
    for (int i = 2; i < args.size(); ++i) {
        lengths.push_back(qMax(1, args.at(i).toInt()));
    }
    if (lengths.empty()) {
        lengths = {2000, 10000};
    }

    run_scope scope(real_clock::instance());
    std::vector<figures> station(lengths.size());
    std::vector<figures> plain(lengths.size());

    auto body = [&]() -> step_task<void> {
        for (int r = 0; r < reps; ++r) {
            for (size_t i = 0; i < lengths.size(); ++i) {
                const int ms = lengths[i];
                QElapsedTimer watch;
                watch.start();
                co_await pause_for(&scope, ms);
                station[i].add(double(watch.nsecsElapsed()) / 1e6 - ms);

                // The plain timer of the same length, awaited the same way.
                QTimer coarse;
                coarse.setSingleShot(true);
                watch.start();
                coarse.start(ms);
                co_await wait_for_event(&scope, -1,
                                        [&coarse](QObject* context, const wait_for_event::wake_fn& wake) {
                                            QObject::connect(&coarse, &QTimer::timeout, context, wake);
                                        });
                plain[i].add(double(watch.nsecsElapsed()) / 1e6 - ms);
            }
        }
        for (size_t i = 0; i < lengths.size(); ++i) {
            std::printf("pause  %5d ms  station  ended %+.3f .. %+.3f ms after its length  (%d runs)\n",
                        lengths[i], station[i].earliest, station[i].latest, reps);
            std::printf("pause  %5d ms  plain    ended %+.3f .. %+.3f ms after its length  (%d runs)\n",
                        lengths[i], plain[i].earliest, plain[i].latest, reps);
        }
        QCoreApplication::quit();
    };
    step_task<void> run = body();
    run.start([](void*) {}, nullptr);
    return app.exec();
}
