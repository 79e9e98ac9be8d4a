#include "app/mainwindow.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include "ui_mainwindow.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow) {
    ui->setupUi(this);
}

MainWindow::~MainWindow() { delete ui; }

void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::MiddleButton || !connect_panel) {
        return;
    }
}

void MainWindow::on_action_update_COM_triggered() {
    if (!connect_panel) {
        return;
    }
}

void MainWindow::on_action_exit_triggered() { QCoreApplication::quit(); }

void MainWindow::on_action_read_calib_log_triggered() {}
