#pragma once

#include <QString>
#include <QWidget>

class QNetworkAccessManager;
class station_config_file;
class Ui_widget_user;

// The sign-in panel: user name and password, sent to the production server through the server
// client's access manager, whose cookie store then keeps the sign-in cookie for every later request.
class widget_user : public QWidget {
    Q_OBJECT

public:
    // nam is the server client's manager (web_nam::access_manager()); it carries the server address.
    // Takes the sign-in presets "users", "last_user" and "pass" from the station settings.
    widget_user(QNetworkAccessManager* nam, const station_config_file& settings, QWidget* parent = nullptr);
    // The same with the presets of the given settings file, read here.
    widget_user(QNetworkAccessManager* nam, QWidget* parent, const QString& settings_file);
    ~widget_user() override;

    // The text after the first "=" of the successful sign-in reply.
    QString user_caption;

signals:
    void signal_connected();

public slots:
    // One sign-in attempt; returns once the server has answered or the attempt has failed.
    void on_pushButton_sign_clicked();

private:
    Ui_widget_user* ui = nullptr;
    QNetworkAccessManager* nam = nullptr;
};
