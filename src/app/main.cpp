#include <QApplication>

#include "app/mainwindow.h"
#include "config/station_command_line.h"

int main(int argc, char* argv[]) {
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
