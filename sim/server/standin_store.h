#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <mutex>

#include "sim/server/standin_seed.h"

struct sqlite3;

// The stand-in's SQLite store: configuration loaded from a seed (users, permissions, settings,
// reference meters, devices, check-action rules, update files) and what the stations send
// (sessions, production-status actions, calibration logs, downlinks, calibration records).
// Every statement binds its values. Safe to call from several threads: one connection, one lock.
class standin_store {
public:
    struct user_record {
        QString display_name;
        QString password_hash;
    };
    struct downlink {
        quint32 modem_id = 0;
        quint32 station_id = 0;
        QString payload;
        QString f_ack;
        QString via;
        bool delivered = false;
        qint64 ts = 0;
    };

    standin_store() = default;
    ~standin_store();
    standin_store(const standin_store&) = delete;
    standin_store& operator=(const standin_store&) = delete;

    // Opens or creates the file (mode 0600) and its schema; makes the telecom API key on first use.
    bool open(const QString& path, QString* error);
    void close();

    // Replaces the configuration with the seed's in one transaction; history stays.
    // Sessions of users the seed no longer has are dropped.
    bool apply_seed(const standin_seed& seed, QString* error);

    bool find_user(const QString& name, user_record* out);
    QStringList permissions(const QString& user);

    bool add_session(const QByteArray& token_hash, const QString& user, qint64 expires, qint64 now);
    // The user of a live session, empty when unknown or expired.
    QString session_user(const QByteArray& token_hash, qint64 now);

    QJsonObject settings();
    QJsonArray etalons();
    QString api_key();

    bool device_known(quint32 modem);
    // The device's base-station records with "last_hb_age" resolved against `now`; *known false when
    // the store has no such device.
    QJsonArray bs_data(quint32 modem, qint64 now, bool* known);
    // False when the device is unknown; else *allowed says whether the action may be made.
    bool check_action(quint32 modem, int status_id, bool* allowed);

    bool add_action(quint32 modem, int status_id, const QString& comment, const QString& user, qint64 ts);
    QJsonArray actions(quint32 modem);
    bool add_calib_log(quint32 modem, const QString& log, const QString& user, qint64 ts);
    QJsonArray calib_logs(quint32 modem);
    bool add_downlink(const downlink& dl);
    QVector<downlink> downlinks(quint32 modem);
    bool add_axsem_cal(quint32 modem, const QString& cal, qint64 ts);
    QJsonArray axsem_cals(quint32 modem);
    bool add_flash_controller(quint32 modem, const QJsonObject& fields, qint64 ts);
    bool update_file(const QString& name, QByteArray* content);

    // ---- Final inspection: what the stations recorded, and a refusal to record ----
    struct action {
        int status_id = 0;
        QString comment;
    };
    // The production-status actions recorded for a modem, oldest first.
    QVector<action> action_list(quint32 modem);
    // add_action fails for this status id from now on (-1: for none), as a server that cannot store.
    void refuse_status(int status_id);

private:
    bool exec_script(const char* sql, QString* error);
    bool make_api_key(QString* error);

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    int refused_status_ = -1;
};
