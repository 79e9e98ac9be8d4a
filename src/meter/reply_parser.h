#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "meter/DLMS_obis_pack.h"
#include "meter/measure_set.h"

// Decodes one VUDODIV5 reply (frame removed) into the decoded-reply map and the facts the meter
// object keeps. Pure: it changes no meter object, device_calib::parse applies the result.
class reply_parser {
public:
    struct result {
        QVariantMap map;
        // False when the meter object's decoded reply must stay as it was (empty reply, or an
        // instantaneous-value reply without one complete value).
        bool replace_decoded = true;

        // Identity reply (0xEE 00): version texts, and the modem number when the reply holds one.
        bool has_identity = false;
        QString hw_version;
        QString sw_version;
        bool has_modem = false;
        uint32_t modem = 0;

        // Calibration record reply (0xEF 09).
        bool has_calib = false;
        QByteArray calib_record;
        QVariantMap calib_table;

        // Instantaneous values whose records end exactly at the end of the reply: one frame for
        // the measurement set.
        bool has_frame = false;
        int frame_index = 0;
        measure_set frame;
    };

    static result decode(const QByteArray& reply);

    // "1.3.4.0" from the bytes 13 40: four nibbles in decimal.
    static QString version_text(uint8_t hi, uint8_t lo);
    // Hexadecimal of the first three / of characters 5..7 of a version text, dots removed
    // ("1.3.4.0" gives 0x13 / 0x40); 0 when that is not a number.
    static int hardware_code(const QString& hw_version);
    static int hardware_revision(const QString& hw_version);
    // Twelve upper-case hexadecimal digits, A first: 1-0:32.7.0*255 gives "0100200700FF".
    static QString obis_key(const OBIS_obj& obis);

private:
    static void decode_values(const QByteArray& reply, result& out);
    static void decode_events(const QByteArray& reply, result& out);
    static void decode_identity(const QByteArray& reply, result& out);
    static void decode_ef(const QByteArray& reply, result& out);
    static void decode_calib(const QByteArray& reply, result& out);
    static void decode_arch_info(const QByteArray& reply, result& out);
};
