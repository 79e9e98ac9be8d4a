#include "meter/meter_version.h"

#include <QStringList>
#include <limits>

int meter_version::hundredths(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return 0;
    }
    // Wider than int, so that no text can overflow it.
    const qint64 v = qint64(parts[2].toInt()) * 100 + parts[3].toInt();
    return int(qBound(qint64(std::numeric_limits<int>::min()), v, qint64(std::numeric_limits<int>::max())));
}

// A malformed text counts as 0 and so stays below every positive threshold.
bool meter_version::at_least(const QString& text, int version_hundredths) {
    return hundredths(text) >= version_hundredths;
}
