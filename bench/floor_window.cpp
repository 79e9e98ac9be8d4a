// The floor of the start-up benchmark: a plain Qt Widgets window with the kinds and numbers of widgets
// the station's main window holds (the menu, the connection panel's boxes, the log view with 200
// rich-text lines), a network access manager and two serial ports, and nothing of the station. It
// prints "shown <ms since 1970>" on standard error when its window is first shown and runs until it is
// ended.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSerialPort>
#include <QShowEvent>
#include <QStatusBar>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <cstdio>

namespace {

class floor_window : public QMainWindow {
public:
    floor_window() {
        QMenu* menu = menuBar()->addMenu(QStringLiteral("Меню"));
        menu->addAction(QStringLiteral("Обновить список портов"));
        menu->addAction(QStringLiteral("Лог калибровки"));
        menu->addAction(QStringLiteral("Выход"));
        statusBar();

        auto* central = new QWidget(this);
        auto* main = new QHBoxLayout(central);
        auto* left = new QWidget(central);
        auto* grid = new QGridLayout(left);
        for (int i = 0; i < 7; ++i) {
            grid->addWidget(new QLabel(QStringLiteral("Порт %1").arg(i), left), i, 0);
            auto* box = new QComboBox(left);
            box->addItems({QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("/dev/ttyUSB0")});
            grid->addWidget(box, i, 1);
            if (i < 6) {
                grid->addWidget(new QLineEdit(left), i, 2);
            }
            if (i < 4) {
                grid->addWidget(new QCheckBox(QStringLiteral("Выбор %1").arg(i), left), i, 3);
            }
        }
        grid->addWidget(new QPushButton(QStringLiteral("Калибровать"), left), 7, 0, 1, 4);
        main->addWidget(left);

        auto* log = new QTextBrowser(central);
        for (int i = 0; i < 200; ++i) {
            log->append(QStringLiteral("<span style=\"color:#%1\">2026.01.01 12:00:%2</span> <b>%3</b> "
                                       "строка журнала калибровки номер %4")
                            .arg(i % 2 ? QStringLiteral("008000") : QStringLiteral("C00000"))
                            .arg(i % 60, 2, 10, QLatin1Char('0'))
                            .arg(1234567 + i)
                            .arg(i));
        }
        main->addWidget(log, 1);
        setCentralWidget(central);

        new QNetworkAccessManager(this);
        new QSerialPort(this);
        new QSerialPort(this);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMainWindow::showEvent(event);
        if (!shown) {
            shown = true;
            std::fprintf(stderr, "shown %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stderr);
        }
    }

private:
    bool shown = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    floor_window window;
    window.setWindowState(Qt::WindowMaximized);
    window.show();
    return app.exec();
}
