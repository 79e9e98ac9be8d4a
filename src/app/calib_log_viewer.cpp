#include "app/calib_log_viewer.h"

#include <QInputDialog>
#include <QVariantList>
#include <QVariantMap>

#include "async/root_tasks.h"
#include "server/web_nam.h"
#include "server/web_reply.h"

namespace {

constexpr int kLowest = -2147483647;
constexpr int kHighest = 2147483647;

}  // namespace

calib_log_viewer::calib_log_viewer(web_nam* server_, QWidget* window_)
    : QObject(window_), server(server_), window(window_), running(new root_tasks(this)) {}

calib_log_viewer::~calib_log_viewer() {
    running->clear();
}

void calib_log_viewer::ask() {
    auto* dialog = new QInputDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Лог калибровки"));
    dialog->setLabelText(QStringLiteral("Введите номер модема в DEC"));
    dialog->setIntRange(kLowest, kHighest);
    dialog->setIntValue(0);
    dialog->setIntStep(1);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        const int modem = result == QDialog::Accepted ? dialog->intValue() : 0;
        running->start(show_entries(modem));
    });
    dialog->open();
}

step_task<void> calib_log_viewer::show_entries(int modem) {
    if (!server) {
        co_return;
    }
    // Modem numbers are unsigned 32-bit; one above 2^31 comes in as a negative int.
    const QVariantList entries = co_await server->get_calib_logs(static_cast<quint32>(modem));
    for (const QVariant& entry : entries) {
        const web_reply::calib_log_entry e = web_reply::calib_log_entry_of(entry);
        // The server's copy holds text that came from meters: it is shown as text, never as mark-up.
        emit signal_entry(e.modem, e.time_s, e.text.toHtmlEscaped());
    }
}
