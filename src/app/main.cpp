#include <QApplication>

#include "app/mainwindow.h"

int main(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    int code = 0;
    {
        MainWindow window;
        window.setWindowState(Qt::WindowMaximized);
        window.show();
        code = app.exec();
    }
    return code;
}
