// A station's calibration-log outbox in a process of its own, for the test that kills it: with no server
// to take them, it posts the lines given, says "kept" once the outbox reports them all on the disk, and
// waits to be killed.
//
// Usage: outbox_child FILE LINE...

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "server/calib_log_outbox.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        return 2;
    }
    auto* box = new calib_log_outbox(nullptr, QString::fromLocal8Bit(argv[1]), &app);
    const int lines = argc - 2;
    QObject::connect(box, &calib_log_outbox::signal_kept, &app, [lines](int kept) {
        if (kept == lines) {
            std::printf("kept\n");
            std::fflush(stdout);
        }
    });
    for (int i = 2; i < argc; ++i) {
        box->post(7, QString::fromUtf8(argv[i]));
    }
    // Killed here.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });
    return app.exec();
}
