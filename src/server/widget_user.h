#pragma once

#include <QString>
#include <QWidget>

class server_sign_in;
class station_config_file;
class Ui_widget_user;

// The sign-in panel: user name and password. It hands each attempt to the station's sign-in and shows
// how it went; the request itself is the sign-in's.
class widget_user : public QWidget {
    Q_OBJECT

public:
    // sign_in takes the attempts (null: the panel only emits signal_sign_in); it must outlive the panel.
    // Takes the sign-in presets "users", "last_user" and "pass" from the station settings.
    widget_user(server_sign_in* sign_in, const station_config_file& settings, QWidget* parent = nullptr);
    // The same with the presets of the given settings file, read here.
    widget_user(server_sign_in* sign_in, QWidget* parent, const QString& settings_file);
    ~widget_user() override;

    // The text after the first "=" of the successful sign-in reply.
    QString user_caption;

signals:
    void signal_connected();
    // The operator asks to sign in.
    void signal_sign_in(QString identity, QString credential);

public slots:
    // One sign-in attempt with the name and password shown; returns at once.
    void on_pushButton_sign_clicked();
    // The attempt reached no server.
    void slot_connection_failed();
    // The attempt did not sign in: the reason goes under the button.
    void slot_refused(QString reason);
    void slot_signed_in(QString caption);

private:
    Ui_widget_user* ui = nullptr;
};
