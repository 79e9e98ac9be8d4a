#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>

// What the station takes from a server reply body, without the exchange: each function reads one kind
// of reply and returns a plain value, empty (or the stated default) for a body it cannot use.
namespace web_reply {

// The body as a JSON object; empty for anything else.
QJsonObject object(const QByteArray& body);
// A member as text: strings as they are, whole numbers in plain decimal (never "4e+09").
QString text(const QJsonValue& value);

// get_settings: the "data" object.
QVariantMap settings(const QByteArray& body);
// get_permissions: the names in "data".
QStringList permissions(const QByteArray& body);
// get_etalons: modem number to calibration text, for the entries that name a modem.
QVariantMap etalons(const QByteArray& body);
// device: the first entry of "data".
QVariantMap modem_info(const QByteArray& body);
// get_calib_logs, get_axsem_cal: the "data" list.
QVariantList data_list(const QByteArray& body);
// devices/check_action: modem number (decimal text) to verdict; empty, with *is_object false, for a body
// that is not a JSON object.
QVariantMap check_action(const QByteArray& body, bool* is_object);

// One entry of the get_calib_logs list as the viewer shows it.
struct calib_log_entry {
    int modem = 0;            // the station's int of a modem number: one above 2^31 comes out negative
    unsigned int time_s = 0;  // seconds since 1970
    QString text;
};
// Its "modem_id", "timestamp" and "log"; a member that is absent, or not a whole number in range, is 0
// (or empty).
calib_log_entry calib_log_entry_of(const QVariant& entry);
// get_apikey: "data" "key" as text.
QByteArray api_key(const QByteArray& body);
// update md5: the "md5" member decoded from hexadecimal.
QByteArray update_md5(const QByteArray& body);
// telecom device: the first entry of the array.
QVariantMap telecom_modem_info(const QByteArray& body);
// sign-in: the operator's caption after the first '=', up to a zero byte; false when there is no '='.
bool sign_in_caption(const QByteArray& body, QString* caption);

// The server's minimum build from the settings. Absent, or not a whole number of seconds that fits
// 32 bits, it is the largest number: a value the station cannot read must not let every build pass (a
// conversion would give 0 for text, or wrap a number above 32 bits around to a small one).
uint32_t min_build(const QVariantMap& settings);
// The settings presets, sent as JSON text inside the settings; empty when that text is no object.
QVariantMap presets(const QVariantMap& settings);

}  // namespace web_reply
