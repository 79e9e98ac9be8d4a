#include "server/widget_user.h"

#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "config/station_config_file.h"
#include "logging/trace.h"
#include "async/await_blocking.h"
#include "server/server_access_manager.h"
#include "server/web_reply.h"
#include "ui_widget_user.h"

widget_user::widget_user(QNetworkAccessManager* nam, QWidget* parent, const QString& settings_file)
    : widget_user(nam, station_config_file(settings_file), parent) {}

widget_user::widget_user(QNetworkAccessManager* nam, const station_config_file& settings, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_user), nam(nam) {
    ui->setupUi(this);
    connect(ui->lineEdit_pass, &QLineEdit::returnPressed, this, &widget_user::on_pushButton_sign_clicked);

    const station_config& c = settings.config();
    ui->comboBox_user->addItems(c.users);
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
        QTimer::singleShot(0, this, &widget_user::on_pushButton_sign_clicked);
    }
}

widget_user::~widget_user() {
    delete ui;
}

void widget_user::on_pushButton_sign_clicked() {
    ui->pushButton_sign->setText(tr("Подключение"));
    auto* access = qobject_cast<server_access_manager*>(nam);
    const QString base = access ? access->production_url() : QString();
    if (base.isEmpty()) {
        TRACE_EXC << "auth not sent: no server address configured";
        ui->pushButton_sign->setText(tr("Ошибка подключения"));
        return;
    }
    nam->clearConnectionCache();

    QNetworkRequest request(QUrl(base + QStringLiteral("/auth")));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Cache-Control", "no-cache");
    // Each value percent-encoded whole: '+', '%', '&' and '=' in a password reach the server unchanged.
    const QByteArray body = "identity=" + QUrl::toPercentEncoding(ui->comboBox_user->currentText()) +
                            "&credential=" + QUrl::toPercentEncoding(ui->lineEdit_pass->text());
    QNetworkReply* reply = nam->post(request, body);
    const QPointer<QNetworkReply> alive(reply);
    const QPointer<widget_user> self(this);
    QByteArray answer;
    const int status = await_blocking(access->fetch(reply, &answer));
    if (!alive) {
        return;
    }
    reply->deleteLater();
    if (!self) {
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        TRACE_EXC << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        ui->pushButton_sign->setText(tr("Ошибка подключения"));
    }
    TRACE_EXC << "auth" << status;
    QString caption;
    if (status == 200 && reply->hasRawHeader("Set-Cookie") && web_reply::sign_in_caption(answer, &caption)) {
        user_caption = caption;
        emit signal_connected();
    }
}
