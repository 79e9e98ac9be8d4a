#pragma once

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "config/station_paths.h"
#include "config/station_settings.h"
#include "server/widget_user.h"
#include "sim/bench_link.h"
#include "sim/meter/bench_file.h"
#include "sim/meter/meter_bench.h"
#include "sim/server/standin_server.h"

#include "standin_fixture.h"

// What the station tests share besides: a watcher that closes the modal boxes a test expects.
namespace station_test {

// Polls for the boxes a test expects and closes them: message boxes are recorded and accepted, the
// sign-in dialog is counted and left to sign in by itself (or rejected when asked), other modal
// dialogs go to on_dialog (rejected when none is set).
class modal_watcher : public QObject {
public:
    struct box {
        QString title;
        QString text;
    };

    modal_watcher() {
        qApp->installEventFilter(this);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    QList<box> boxes;
    int sign_in_dialogs = 0;
    bool reject_sign_in = false;
    std::function<void(QDialog*)> on_dialog;

protected:
    // A sign-in dialog that signs in by itself against a quick server may come and go between two
    // polls, so it is counted when it is shown.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = event->type() == QEvent::Show ? qobject_cast<QDialog*>(watched) : nullptr;
        if (dialog && dialog != sign_in_ && dialog->findChild<widget_user*>()) {
            count_sign_in(dialog);
        }
        return false;
    }

private:
    void count_sign_in(QDialog* dialog) {
        sign_in_ = dialog;
        ++sign_in_dialogs;
        if (reject_sign_in) {
            // Queued: the dialog may be shown but not yet running its own loop.
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
        }
    }

    void poll() {
        // The sign-in dialog is shown before it is run, so it never becomes the modal widget.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(top);
            if (dialog && dialog->isVisible() && dialog != sign_in_ && dialog->findChild<widget_user*>()) {
                count_sign_in(dialog);
            }
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == handled_ || modal == sign_in_) {
            return;
        }
        handled_ = modal;
        if (auto* message = qobject_cast<QMessageBox*>(modal)) {
            boxes.append({message->windowTitle(), message->text()});
            message->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            if (on_dialog) {
                on_dialog(dialog);
            } else {
                dialog->reject();
            }
        }
    }

    QTimer timer_;
    QPointer<QWidget> handled_;
    QPointer<QDialog> sign_in_;
};

// Runs the application's event loop as main() does, until something quits it; false when it was
// still running after limit_ms (the loop is then ended by the test). *code gets the loop's exit code.
inline bool run_event_loop(int limit_ms, int* code = nullptr) {
    bool timed_out = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&timed_out] {
        timed_out = true;
        QCoreApplication::exit(1);
    });
    guard.start(limit_ms);
    const int rc = QCoreApplication::exec();
    if (code) {
        *code = rc;
    }
    return !timed_out;
}

}  // namespace station_test
