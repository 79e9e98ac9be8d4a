// Arbitrary meter texts (version texts, module texts) rendered into station log lines as both stations
// render them: in the view a meter's text never becomes mark-up, the server's copy holds no mark-up,
// and a module-settings command anywhere in a line never reaches the trace with more than its type.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "logging/station_log_line.h"
#include "logging/trace.h"
#include "meter/station_texts.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// A secret made of hexadecimal digits: the part of a settings command after its type byte.
const QString kSecret = QStringLiteral("EF4602227365637265742200");

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Up to three texts, split at zero bytes, in the encodings meters use.
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QList<QByteArray> parts = raw.split('\0');
    const QString a = QString::fromLatin1(parts.value(0));
    const QString b = QString::fromUtf8(parts.value(1));
    const QString c = QString::fromLocal8Bit(parts.value(2));

    const station_log_line plain = station_log_line(1234567, 0).meter_text(a).meter_text(b);
    const QString inner = plain.html().mid(5, plain.html().size() - 11);
    check(!inner.contains(QLatin1Char('<')) && !inner.contains(QLatin1Char('>')));
    check(plain.text() == a + b);

    const QString server = station_log_line(1, 0, QStringLiteral("<b>")).meter_text(a + b).server_text();
    check(!(server.contains(QLatin1Char('<')) && server.contains(QLatin1Char('>'))));

    const station_log_line found = station_texts::meter_found(station_log_line(7, 0), a, b, 7);
    found.html();
    found.server_text();
    found.trace_text();
    station_texts::reference_found(station_log_line(7, 0), b, c, 7).html();
    const station_log_line type = station_texts::module_type_line(station_log_line(7, 0), a, c);
    type.html();
    type.server_text();
    station_texts::module_state_line(station_log_line(7, 0), b, a).trace_text();
    station_texts::module_type_markup(a, b);
    station_texts::module_state_markup(c, a);

    // A settings command between meter texts stays masked in the trace, whatever surrounds it.
    const QString traced = station_log_line(1, 0).meter_text(a).markup(kSecret).meter_text(b).trace_text();
    check(!traced.contains(QStringLiteral("227365637265742200")) || (a + b).contains(QStringLiteral("2273")));
    return 0;
}
