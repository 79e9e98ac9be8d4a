/*
 * Turns each sign-in attempt into signal_sign_in and shows how it went on the button and the
 * reason label. The constructor fills the fields from the station settings and, when a password is
 * stored, starts the first attempt by itself. Later attempts come from the button or the Return
 * key. A success stores the caption and emits signal_connected.
 */
#include "server/widget_user.h"

#include <QTimer>

#include "config/station_config_file.h"
#include "logging/trace.h"
#include "server/server_sign_in.h"
#include "ui_widget_user.h"

// The temporary settings object lasts until the other constructor returns; that is enough, since
// the presets are copied into the widgets.
widget_user::widget_user(server_sign_in* sign_in, QWidget* parent, const QString& settings_file)
    : widget_user(sign_in, station_config_file(settings_file), parent) {}

widget_user::widget_user(server_sign_in* sign_in, const station_config_file& settings, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_user) {
    ui->setupUi(this);
    connect(ui->lineEdit_pass, &QLineEdit::returnPressed, this, &widget_user::on_pushButton_sign_clicked);
    if (sign_in) {
        connect(this, &widget_user::signal_sign_in, sign_in, &server_sign_in::slot_attempt);
        connect(sign_in, &server_sign_in::signal_connection_failed, this,
                &widget_user::slot_connection_failed);
        connect(sign_in, &server_sign_in::signal_signed_in, this, &widget_user::slot_signed_in);
        connect(sign_in, &server_sign_in::signal_refused, this, &widget_user::slot_refused);
    }

    const station_config& c = settings.config();
    ui->comboBox_user->addItems(c.users);
    // The list is filled first: a combo box that is not editable can only select a name it already
    // holds.
    if (c.last_user) {
        ui->comboBox_user->setCurrentText(*c.last_user);
        ui->lineEdit_pass->setFocus();
    }
    if (c.pass) {
        if (settings.readable_by_others()) {
            TRACE_EXC << "the station settings file holds the sign-in password and is readable by group or "
                         "others, it should be mode 0600:"
                      << settings.path();
        }
        ui->lineEdit_pass->setText(*c.pass);
        // Posted to the event loop, so whoever creates the panel can still connect to
        // signal_connected before the attempt goes out.
        QTimer::singleShot(0, this, &widget_user::on_pushButton_sign_clicked);
    }
}

widget_user::~widget_user() {
    delete ui;
}

void widget_user::on_pushButton_sign_clicked() {
    ui->pushButton_sign->setText(tr("Подключение"));
    ui->label_reason->clear();
    ui->label_reason->hide();
    emit signal_sign_in(ui->comboBox_user->currentText(), ui->lineEdit_pass->text());
}

void widget_user::slot_connection_failed() {
    ui->pushButton_sign->setText(tr("Ошибка подключения"));
}

void widget_user::slot_refused(QString reason) {
    // Server text never reaches it: the reasons are the station's own, shown as plain text.
    ui->label_reason->setText(reason);
    ui->label_reason->show();
    // The attempt is over: the button offers the next one, unless the connection itself failed.
    if (ui->pushButton_sign->text() == tr("Подключение")) {
        // The button text serves as the state here: after slot_connection_failed it differs from
        // the compared text and stays.
        ui->pushButton_sign->setText(tr("Войти"));
    }
    // The dialog grows to the reason instead of cutting it.
    if (QWidget* dialog = window()) {
        dialog->adjustSize();
    }
}

void widget_user::slot_signed_in(QString caption) {
    // Stored before the signal, so a receiver of signal_connected can already read it.
    user_caption = caption;
    emit signal_connected();
}
