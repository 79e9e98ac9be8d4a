// Arbitrary bytes as the get_calib_logs reply, read entry by entry as the calibration-log viewer reads
// it and shown as server text is shown: in the view the entry's text never becomes mark-up.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "logging/station_log_line.h"
#include "logging/trace.h"
#include "server/web_reply.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    for (const QVariant& v : web_reply::data_list(body)) {
        const web_reply::calib_log_entry e = web_reply::calib_log_entry_of(v);
        const station_log_line line =
            station_log_line(static_cast<quint32>(e.modem), e.time_s).meter_text(e.text).view_only();
        check(!line.to_server());
        const QString html = line.html();
        // "<div>", the modem number and time, the text, "</div>": the only mark-up is the frame.
        check(html.startsWith(QStringLiteral("<div>")) && html.endsWith(QStringLiteral("</div>")));
        const QString inner = html.mid(5, html.size() - 11);
        check(!inner.contains(QLatin1Char('<')) && !inner.contains(QLatin1Char('>')));
        check(line.text() == e.text);
    }
    return 0;
}
