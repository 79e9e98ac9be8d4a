#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// The contents of a seed file, checked and with every password already hashed: what the store loads.
// The file format is described in sim/server/README.md.
class standin_seed {
public:
    struct user {
        QString name;
        QString display_name;
        QString password_hash;
        QStringList permissions;
    };
    struct etalon {
        quint32 modem_id = 0;
        QString cal;
    };
    struct device {
        quint32 modem_id = 0;
        QVector<int> allow;
        // Base-station records as given; "last_hb_age" is turned into "last_hb_ts" when served.
        QJsonArray bs_data;
    };
    struct check_rule {
        int status_id = 0;
        int after = 0;
    };
    struct update_file {
        QString name;
        QByteArray content;
    };

    QVector<user> users;
    QJsonObject settings;
    QVector<etalon> etalons;
    QVector<device> devices;
    QVector<check_rule> check_rules;
    QVector<update_file> updates;

    // Reads and checks a seed file; false with the first fault in *error, *out then unchanged.
    static bool read(const QString& path, standin_seed* out, QString* error);
    static bool parse(const QByteArray& json, standin_seed* out, QString* error);

    // A modem number as a JSON number: an integer from -2^31 to 2^32-1 (the station sends it as a
    // signed 32-bit value), folded to unsigned.
    static bool modem_from_json(const QJsonValue& v, quint32* modem);
    // The same from decimal text (query parameters).
    static bool modem_from_text(const QString& text, quint32* modem);
    // A status id or station id: an integer JSON number within 32 bits.
    static bool int_from_json(const QJsonValue& v, qint64 min, qint64 max, qint64* out);
};
