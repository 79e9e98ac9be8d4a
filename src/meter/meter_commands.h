#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "config/station_config.h"
#include "meter/meter_family.h"

// The meter commands the stations send and the replies they expect, as hexadecimal text. Blanks inside
// a text are not data: the hexadecimal decoding skips them.
namespace meter_commands {

// Identity request; the reply names the modem number and the versions.
inline constexpr char identity[] = "EF06";

// Operating mode register: read, and the value the stations want.
inline constexpr char mode_read[] = "ED4060030A04";
inline constexpr char mode_wanted[] = "ED4060030A041107";

// Load relay: read, close (wanted state on the line) and open.
inline constexpr char relay_read[] = "ED4060030A03";
inline constexpr char relay_on[] = "ED4060030A031101";
inline constexpr char relay_off[] = "ED4060030A031102";

// Pulse output: read and the wanted setting; the two final settings by family.
inline constexpr char pulse_read[] = "EF17";
inline constexpr char pulse_wanted[] = "EF17018150C3E803";
inline constexpr char pulse_final_single_phase[] = "EF170100C012C012";
inline constexpr char pulse_final_three_phase[] = "EF170001C012C012";

// Display register: read; the wanted value depends on the software (5.07 and later take the new one).
inline constexpr char display_read[] = "EF12";
inline constexpr char display_wanted_before_507[] = "EF121400";
inline constexpr char display_wanted[] = "EF12FD04";

// Calibration record: read ("EF09" alone) or write ("EF09" followed by the channels).
inline constexpr char calib_read[] = "EF09";

// Instantaneous values of all channels.
inline constexpr char measure[] = "EF0A07";

// Zero-gain mode on and off (software 6.03 and later).
inline constexpr char zero_gain_on[] = "EF4901";
inline constexpr char zero_gain_off[] = "EF4900";

// Radio: the downlink sent through the server, and its read-back below and from software 6.03.
inline constexpr char radio_downlink_payload[] = "EF413C007900";
inline constexpr char radio_read_before_603[] = "EF41";
inline constexpr char radio_read[] = "EF4A";

// Communication module: type, state, mode bits (%1: one digit 0..7) and the settings of the 2G and 4G
// modules (%1, %2, %3: the quoted fields as upper-case hexadecimal; 2G takes APN, login, password, 4G
// takes APN, password, login).
inline constexpr char module_type[] = "EF46";
inline constexpr char module_state[] = "EF47";
inline constexpr char module_mode_bits[] = "EF480000000%1";
inline constexpr char module_settings_2g[] = "EF460222%1 222C22%2 222C22%3 2200";
inline constexpr char module_settings_4g[] = "EF460522%1 220A22%2 222C22%3 220A00";

// Clock year prefix of the final settings; the year follows.
inline constexpr char clock_year[] = "EDE0140212";

// Reboot and unlock: the command, then a two-byte key of the meter firmware (four hexadecimal digits;
// a settings file may give others than the defaults).
inline constexpr char reboot[] = "EF82";
inline constexpr char unlock[] = "EF85";
inline constexpr const char* default_reboot_key = station_config::default_reboot_hex;
inline constexpr const char* default_unlock_key = station_config::default_unlock_hex;

// Default calibration records: "EF09", then per channel its number and the coefficients i, v, w, var
// (32-bit little-endian each).
namespace records {
inline constexpr char single_phase_1[] =
    "EF09004AEA5000811731D6EA73110001AEC8DC01FF4A672E74073300EA7311008100F9FD100000000000000000000000000000"
    "00001100000000000000000000000000000000";
inline constexpr char single_phase_2[] =
    "EF0900B073290088AB3300EA731100EA73110001548F6F0088AB3300EA731100EA731100";
inline constexpr char single_phase_3[] =
    "EF09004AEA500074073300EA731100EA73110001164D210074073300EA731100EA731100";
inline constexpr char single_phase_4[] =
    "EF09006E2050000A523300EA731100EA73110001495521000A523300EA731100EA731100";
inline constexpr char three_phase_rev_40[] =
    "EF090050FF9E00A075BCFE01000000000000000150FF9E00A075BCFE01000000000000000250FF9E00A075BCFE01000000000000"
    "00036620F3FE000000000000000000000000";
inline constexpr char three_phase_with_reference[] =
    "EF09007076F70FD400F50F6CE71B006CE71B0001A24BF70F9D4BF60F6CE71B006CE71B0002A871F70FC3A7F50F6CE71B006CE71B"
    "00031FEFF60F000000006CE71B006CE71B00";
inline constexpr char three_phase_230v[] =
    "EF0900C13DF50F6861F30F6CE71B006CE71B0001FDF9F40FEDE3F20F6CE71B006CE71B00028E5BF50FB7EDF20F6CE71B006CE71B"
    "00031FEFF60F000000000000000000000000";
// The blanks are part of the record as it is kept.
inline constexpr char three_phase_60v[] =
    "EF09 00 B9B1F70F 136D9D0F 9DEF1B00 9DEF1B00 010875F70F97269D0F9DEF1B009DEF1B0002A695F70F5A739D0F9DEF1B00"
    "9DEF1B00031FEFF60F000000000000000000000000";
}  // namespace records

// The "w" and "var" coefficients a rewrite of the meter's own record sets: 60 V meters and the others.
inline constexpr unsigned rewrite_constant_60v = 1830813;
inline constexpr unsigned rewrite_constant = 1828716;

// The mode-bits command: 1 for SIM index 1, 2 for antenna index 1, 4 for authentication index 1.
inline QByteArray module_mode(int sim, int antenna, int auth) {
    const int bits = (sim == 1 ? 1 : 0) + (antenna == 1 ? 2 : 0) + (auth == 1 ? 4 : 0);
    return QString::fromLatin1(module_mode_bits).arg(bits).toLatin1();
}

// The settings command of a "2G" or "4G" module, each field as Latin-1; empty for any other type.
inline QByteArray module_settings(const QString& type, const QString& apn, const QString& login,
                                  const QString& password) {
    const auto hex = [](const QString& s) { return QString::fromLatin1(s.toLatin1().toHex().toUpper()); };
    if (type == QLatin1String("2G")) {
        return QString::fromLatin1(module_settings_2g).arg(hex(apn), hex(login), hex(password)).toLatin1();
    }
    if (type == QLatin1String("4G")) {
        return QString::fromLatin1(module_settings_4g).arg(hex(apn), hex(password), hex(login)).toLatin1();
    }
    return QByteArray();
}

// --- Calibration steps 2 to 6: start, reference check, initial calibration, measuring, analysis ---

// Correction of one quantity's calibration: this prefix, the packed OBIS code and the ratio (float).
inline constexpr char correction[] = "EF1F";

// A rewrite of the meter's own record: "EF09", then for each channel of its table (in the order of
// the table's keys) the channel number, its "i" and "v" coefficients unchanged and k twice, each
// coefficient 32-bit little-endian; upper-case hexadecimal. table is calib_reply::table.
inline QByteArray rewrite_record(const QVariantMap& table, unsigned k) {
    QByteArray out = QByteArray::fromHex(calib_read);
    const auto put = [&out](unsigned v) {
        for (int i = 0; i < 4; ++i) {
            out.append(char((v >> (8 * i)) & 0xFF));
        }
    };
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QVariantMap ch = it.value().toMap();
        out.append(char(it.key().toUInt() & 0xFF));
        put(ch.value(QStringLiteral("i")).toUInt());
        put(ch.value(QStringLiteral("v")).toUInt());
        put(k);
        put(k);
    }
    return out.toHex().toUpper();
}

}  // namespace meter_commands

// ---- Final inspection: identification to the recorded pass, presets, module and watch modes ----
namespace meter_commands {
namespace inspection {

// Event archive 4 (seal and magnet events): its description, and one read at an offset (the last two
// bytes are replaced by the offset, big-endian).
inline constexpr char archive_info[] = "EF0F04";
inline constexpr char archive_read[] = "EF10040000";

// Blinking events reset (software 6.07 and later).
inline constexpr char blinking_reset[] = "EF4D";

// Display frequency of the remote display, sent without a reply wait.
inline constexpr char freq_448[] = "EF44D10000000000";
inline constexpr char freq_433[] = "EF44D1CF5E000000";

// Telesignal registers, each one typed value.
inline constexpr char telesignal_0[] = "EDE03802";
inline constexpr char telesignal_1[] = "EDE03902";

// NB-IoT module settings: the 4G layout with type byte 07 (%1 APN, %2 password, %3 login).
inline constexpr char module_settings_nbiot[] = "EF460722%1 220A22%2 222C22%3 220A00";

// The archive read at offset head * 16 (truncated to 16 bits).
inline QByteArray archive_read_at(quint16 head) {
    QByteArray bytes = QByteArray::fromHex(archive_read);
    const auto offset = static_cast<quint16>(head * 16u);
    bytes[bytes.size() - 2] = char(offset >> 8);
    bytes[bytes.size() - 1] = char(offset & 0xFF);
    return bytes.toHex().toUpper();
}

// The settings command of a "2G", "4G" or "NB-IOT" module; empty for any other type.
inline QByteArray module_settings_any(const QString& type, const QString& apn, const QString& login,
                                      const QString& password) {
    if (type == QLatin1String("NB-IOT")) {
        const auto hex = [](const QString& s) { return QString::fromLatin1(s.toLatin1().toHex().toUpper()); };
        return QString::fromLatin1(module_settings_nbiot).arg(hex(apn), hex(password), hex(login)).toLatin1();
    }
    return module_settings(type, apn, login, password);
}

}  // namespace inspection

// ---- Relay test, radio check, module test and final settings (steps 7, 8, 10, 9) ----

// Payload of the radio downlink that the radio check reads back below software 6.03.
inline constexpr char radio_read_before_603_wanted[] = "EF413C007900";

// Final pulse-output setting: pulse_final_single_phase for the meters the family table gives the
// single-phase layout, pulse_final_three_phase for every other.
inline bool takes_single_phase_pulse(int hw_code, int hw_rev) {
    return meter_family::of(hw_code).takes_single_phase_pulse(hw_rev);
}

// The clock's year: the prefix, then the year as a 16-bit big-endian number in lower-case hexadecimal
// (2026 gives "EDE014021207ea").
inline QByteArray clock_year_command(int year) {
    return QByteArray(clock_year) + QString::asprintf("%04x", unsigned(year) & 0xFFFFu).toLatin1();
}

}  // namespace meter_commands

// ---- Which command a reply belongs to ----
// A reply tells what it answers by its form alone, and a write has no reply form of its own: one meter
// echoes the register and its value, another acknowledges with the command's first two bytes and a
// status byte, a third says nothing. The table names each form that belongs to certain commands; a
// reply of a form it does not name (a short acknowledgement, a status byte, anything unknown) may be
// the reply to whatever command is awaited. An awaited command refuses a reply only when the reply's
// row says so: the reply then answers another command, and taking it would shift every later reply
// onto the command after its own.
namespace meter_commands {
namespace reply_forms {

// Register address of an ED command or reply: ED 40 and four bytes, ED E0 and two; 0 for another space.
constexpr int ed_address_size(uint8_t space) {
    return space == 0x40 ? 6 : (space == 0xE0 ? 4 : 0);
}

inline uint8_t at(const QByteArray& b, int i) {
    return static_cast<uint8_t>(b[i]);
}

// Which awaited commands refuse a reply of a form that is not theirs: a form that names its command
// (a header of its own, EF and the command byte, ED and a register address) is refused by every other.
enum class refused_by { every_command, none };

struct row {
    const char* form;
    // True when a reply (message bytes, not empty) has this form.
    bool (*is)(const QByteArray& reply);
    // True when a reply of this form answers `command` (message bytes, at least two).
    bool (*answers)(const QByteArray& command, const QByteArray& reply);
    refused_by refusal;
};

inline constexpr row table[] = {
    {"identity or serial number: EE ...", [](const QByteArray& r) { return at(r, 0) == 0xEE; },
     [](const QByteArray& c, const QByteArray&) {
         return c.size() == 2 && at(c, 0) == 0xEF && at(c, 1) == 0x06;
     },
     refused_by::every_command},
    {"instantaneous values: 40 ...", [](const QByteArray& r) { return at(r, 0) == 0x40; },
     [](const QByteArray& c, const QByteArray&) { return at(c, 0) == 0xEF && at(c, 1) == 0x0A; },
     refused_by::every_command},
    {"archive records: 4F ...", [](const QByteArray& r) { return at(r, 0) == 0x4F; },
     [](const QByteArray& c, const QByteArray&) { return at(c, 0) == 0xEF && at(c, 1) == 0x10; },
     refused_by::every_command},
    {"EF register or acknowledgement, naming its command: EF xx ...",
     [](const QByteArray& r) { return r.size() >= 2 && at(r, 0) == 0xEF; },
     [](const QByteArray& c, const QByteArray& r) { return at(c, 0) == 0xEF && at(c, 1) == at(r, 1); },
     refused_by::every_command},
    {"ED register with its address: ED 40 a a a a ..., ED E0 a a ...",
     [](const QByteArray& r) {
         return r.size() >= 2 && at(r, 0) == 0xED && ed_address_size(at(r, 1)) > 0 &&
                r.size() >= ed_address_size(at(r, 1));
     },
     [](const QByteArray& c, const QByteArray& r) {
         const int n = ed_address_size(at(r, 1));
         return c.size() >= n && c.left(n) == r.left(n);
     },
     refused_by::every_command},
    // Too short to carry an address: it names no register and is refused by none, but it can be the
    // answer a write of that space still owes.
    {"ED acknowledgement without an address: ED 40 s, ED E0 s",
     [](const QByteArray& r) { return r.size() >= 2 && at(r, 0) == 0xED && ed_address_size(at(r, 1)) > 0; },
     [](const QByteArray& c, const QByteArray& r) {
         return at(c, 0) == 0xED && at(c, 1) == at(r, 1) && c.size() > ed_address_size(at(c, 1));
     },
     refused_by::none},
};

// The row of a reply's form; null for a form the table does not name.
inline const row* form_of(const QByteArray& reply) {
    if (reply.isEmpty()) {
        return nullptr;
    }
    for (const row& r : table) {
        if (r.is(reply)) {
            return &r;
        }
    }
    return nullptr;
}

// True when `reply` is recognisably the reply to another command than `command` (message bytes).
inline bool answers_another(const QByteArray& command, const QByteArray& reply) {
    const row* r = form_of(reply);
    if (!r || command.size() < 2 || r->answers(command, reply)) {
        return false;
    }
    switch (r->refusal) {
        case refused_by::every_command:
            return true;
        case refused_by::none:
            return false;
    }
    return false;
}

// True when `reply` has a form that answers `command`: how a reply a command still owes is known.
// A reply of a form the table does not name answers no command in particular.
inline bool answers(const QByteArray& command, const QByteArray& reply) {
    const row* r = form_of(reply);
    return r && command.size() >= 2 && r->answers(command, reply);
}

}  // namespace reply_forms
}  // namespace meter_commands
