#include "records/record_report.h"

#include <QDateTime>
#include <QSaveFile>
#include <limits>

namespace {

// A text field as a CSV cell: quoted when it holds a separator, a quote or a line break. A text that a
// spreadsheet would take for a formula gets a leading apostrophe.
QString cell(QString text) {
    if (!text.isEmpty() && QStringLiteral("=+-@").contains(text.front())) {
        text.prepend(QLatin1Char('\''));
    }
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
        text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1String("\""), QLatin1String("\"\""));
        return QLatin1Char('"') + text + QLatin1Char('"');
    }
    return text;
}

QString time_text(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QString date_text(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

QString record_report::csv_header() {
    return QStringLiteral(
        "started,role,station,operator,modem,hardware,software,outcome,step,reason,seconds,server_record");
}

QString record_report::csv_line(const run_record& r) {
    const QStringList fields{
        time_text(r.started),
        cell(r.role),
        QString::number(r.station),
        cell(r.operator_name),
        QString::number(r.modem),
        cell(r.hardware),
        cell(r.software),
        run_texts::outcome_name(r.outcome),
        cell(r.outcome == run_outcome::passed ? QString() : r.failed_step_name),
        cell(r.reason),
        QString::number(r.seconds(), 'f', 1),
        r.server_record ? QStringLiteral("yes") : QStringLiteral("no"),
    };
    return fields.join(QLatin1Char(','));
}

QString record_report::csv(const QList<run_record>& runs) {
    QString out = csv_header() + QLatin1Char('\n');
    for (const run_record& r : runs) {
        out += csv_line(r) + QLatin1Char('\n');
    }
    return out;
}

bool record_report::write_csv(const QString& file, const QList<run_record>& runs, QString* error) {
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = f.errorString();
        return false;
    }
    const QByteArray bytes = csv(runs).toUtf8();
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

QString record_report::summary(const run_statistics& s, const record_period& p) {
    QStringList lines;
    const bool open_from = p.from == std::numeric_limits<qint64>::min();
    const bool open_to = p.to == std::numeric_limits<qint64>::max();
    lines << QStringLiteral("period: %1 .. %2")
                 .arg(open_from ? QStringLiteral("*") : date_text(p.from),
                      open_to ? QStringLiteral("*") : date_text(p.to - 1));
    lines << QStringLiteral("runs: %1").arg(s.runs);
    lines << QStringLiteral("passed: %1").arg(s.passed);
    lines << QStringLiteral("yield: %1 %").arg(s.yield * 100.0, 0, 'f', 1);
    lines << QStringLiteral("cycle median: %1 s").arg(s.median_s, 0, 'f', 1);
    lines << QStringLiteral("cycle p90: %1 s").arg(s.p90_s, 0, 'f', 1);
    lines << QStringLiteral("meters per hour: %1").arg(s.per_hour, 0, 'f', 1);
    lines << QStringLiteral("failures by step:");
    for (const auto& [name, n] : s.failures_by_step) {
        lines << QStringLiteral("  %1: %2").arg(name).arg(n);
    }
    lines << QStringLiteral("failures by family:");
    for (const auto& [name, n] : s.failures_by_family) {
        lines << QStringLiteral("  %1: %2").arg(name).arg(n);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
