#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>

#include "async/step_task.h"

class root_tasks;
class server_sign_in;
class web_nam;

// The start-up decisions of the station after its settings file: the sign-in, the program's build
// against the server's minimum build, the settings presets, the permissions and with them the role,
// and for the calibration role the reference list. It reports what it decided and opens no dialog.
class station_startup : public QObject {
    Q_OBJECT

public:
    enum class role { none, calibration, inspection };
    // How start-up ended.
    enum class outcome { running, build_too_old, no_permission, ready };

    // What start-up decided: a plain record, read once it is done.
    struct decision {
        outcome result = outcome::running;
        // The operator message of a refusal ("Версия ниже допустимой", "Нет прав доступа").
        QString fault;
        role station_role = role::none;
        // The text after "=" of the sign-in reply, for the window title.
        QString caption;
        uint32_t min_build = 0;
        QVariantMap presets;
        QStringList permissions;
        // The reference meters (calibration role): modem number -> stored calibration record.
        QVariantMap etalons;
    };

    static const char* const old_build_text;
    static const char* const no_permission_text;

    // server must outlive the start-up.
    station_startup(web_nam* server, uint32_t build_stamp, QObject* parent = nullptr);
    ~station_startup() override;

    // Takes the operator's sign-in attempts.
    server_sign_in* sign_in() const { return signing_in; }

    // Waits for the sign-in, then decides; signal_done at the end. Returns at once.
    void start();
    // Abandons what is still running (its requests with it).
    void stop();
    bool is_done() const { return d.result != outcome::running; }
    const decision& result() const { return d; }

signals:
    void signal_done();

private:
    step_task<void> run();
    // The decisions after the sign-in.
    step_task<void> decide();

    web_nam* server = nullptr;
    uint32_t stamp = 0;
    server_sign_in* signing_in = nullptr;
    root_tasks* running = nullptr;
    decision d;
};
