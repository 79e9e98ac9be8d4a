#pragma once

#include <QString>
#include <QtGlobal>

#include "logging/station_log_line.h"

// Lines both stations write, built in one place so that they stay the same text. The builders that
// take a station_log_line append to it (its modem number and time are the caller's) and keep what a
// meter supplied apart from the station's mark-up.
namespace station_texts {

// "Счетчик найден HW:<hw> SW:<b><font color='red' size=20><sw></font></b> ID:<modem>".
station_log_line meter_found(station_log_line line, const QString& hw_version, const QString& sw_version,
                             quint32 modem);
// "Эталон найден HW:<hw> SW:<sw> ID:<modem>".
station_log_line reference_found(station_log_line line, const QString& hw_version, const QString& sw_version,
                                 quint32 modem);

// "Тип модуля: <b><font color='red'><name></font></b> <text>" and "Состояние модуля: ..." with the
// module's own text as meter text: the calibration's form (the server gets the text as the module
// sent it, mark-up removed).
station_log_line module_type_line(station_log_line line, const QString& name, const QString& text);
station_log_line module_state_line(station_log_line line, const QString& name, const QString& text);
// The same lines as one mark-up text with the module's text HTML-escaped: the inspection's form (the
// server gets the escaped text).
QString module_type_markup(const QString& name, const QString& text);
QString module_state_markup(const QString& name, const QString& text);
// "Режим модуля: ..." of a "4G" or "2G" module (SIM, antenna, authentication choices as the connection
// panel holds them: 0 or another number); empty for any other type.
QString module_mode_line(const QString& type, int sim, int ant, int auth);

// Enabled module settings need an APN: the message for an empty one, a null text otherwise.
QString apn_check(const QString& apn);

// The relay test.
QString relay_test();
QString relay_ok();
// phase: 'A', 'B' or 'C'.
QString current_with_relay_open(char phase);
QString no_current_with_relay_closed();
// The relay did not follow its commands.
QString relay_not_opened();
QString relay_not_closed();

// The serial number the operator typed is not the meter's modem number.
QString serial_mismatch(quint32 modem, quint32 serial);

}  // namespace station_texts
