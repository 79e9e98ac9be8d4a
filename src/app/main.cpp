#include <QApplication>
#include <QTextStream>

#include "app/mainwindow.h"
#include "config/station_command_line.h"
#include "records/station_report.h"

int main(int argc, char* argv[]) {
    // The report needs no display: it is decided before any GUI exists.
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        args << QString::fromLocal8Bit(argv[i]);
    }
    const station_command_line command_line = station_command_line::parse(args);
    if (command_line.report) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        out.setCodec("UTF-8");
        err.setCodec("UTF-8");
        return station_report::run(command_line, out, err);
    }

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    int code = 0;
    {
        MainWindow window(station_command_line::parse(QCoreApplication::arguments()));
        window.setWindowState(Qt::WindowMaximized);
        window.show();
        code = app.exec();
    }
    return code;
}
