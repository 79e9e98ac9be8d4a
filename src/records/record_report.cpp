/*
 * Writes run records as text for spreadsheets and for readers. The CSV functions build each line
 * from fields joined by commas, with free texts passed through cell() and times through
 * time_text(). The readable side, summary() and detail(), puts lines together from the same
 * records and uses failure_text(), limits_text() and verdict_name() for the parts that depend on
 * which fields are filled. An end time of 0 stands for something that has not ended and is shown
 * as an asterisk or left empty. Apart from the time zone offset that time_text() keeps per thread,
 * no state is held between calls.
 */
#include "records/record_report.h"

#include <QDateTime>
#include <QSaveFile>
#include <limits>

#include "records/meter_identity.h"

namespace {

// A text field as a CSV cell: quoted when it holds a separator, a quote or a line break. A text that a
// spreadsheet would take for a formula gets a leading apostrophe.
QString cell(QString text) {
    // The apostrophe goes in before the quoting below, so it ends up inside the quotes: =a,b
    // becomes "'=a,b".
    if (!text.isEmpty() && QStringLiteral("=+-@").contains(text.front())) {
        text.prepend(QLatin1Char('\''));
    }
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
        text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        // Inner quotes are doubled before the outer ones are added; the other way round the outer
        // pair would be doubled too. The text 5" pipe becomes "5"" pipe".
        text.replace(QLatin1String("\""), QLatin1String("\"\""));
        return QLatin1Char('"') + text + QLatin1Char('"');
    }
    return text;
}

// Local time as "yyyy-MM-dd hh:mm:ss". The zone's offset is looked up once per quarter hour (offsets
// change only at such marks), the digits are made by hand: a report of a million runs spends its time
// here otherwise.
QString time_text(qint64 ms) {
    constexpr qint64 quarter_ms = qint64(15) * 60 * 1000;
    // Kept per thread, so no lock is needed. The start value is far below any quarter a 64-bit
    // time can give, so the first call looks the offset up.
    static thread_local qint64 cached_quarter = std::numeric_limits<qint64>::min();
    static thread_local qint64 cached_offset_s = 0;
    // Rounds down also before 1970, where plain division would round towards zero: ms = -1 gives
    // quarter -1, not 0, and so does not share the offset of the first quarter after 1970.
    const qint64 quarter = ms >= 0 ? ms / quarter_ms : (ms - quarter_ms + 1) / quarter_ms;
    if (quarter != cached_quarter) {
        cached_quarter = quarter;
        cached_offset_s = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
    }
    // From here on the count is in local seconds, so the arithmetic below needs no more knowledge
    // of the zone.
    const qint64 seconds = (ms >= 0 ? ms / 1000 : (ms - 999) / 1000) + cached_offset_s;
    qint64 days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const qint64 in_day = seconds - days * 86400;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    days += 719468;
    // The shift above counts the days from 1 March of year 0, which puts a leap day at the end of
    // its year; an era is the 400 years after which the calendar repeats. For 1970-01-01 days is
    // 719468, which gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and
    // year 1970.
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 doe = days - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    const qint64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The buffer has room for four year digits and no sign; other years take the slower way
    // through Qt.
    if (year < 0 || year > 9999) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    char text[20];
    // Writes the digits from the right and fills up with zeros: put(5, 7, 2) leaves "07" at
    // positions 5 and 6.
    const auto put = [&text](int at, qint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            text[at + i] = char('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = ' ';
    put(11, in_day / 3600, 2);
    text[13] = ':';
    put(14, in_day / 60 % 60, 2);
    text[16] = ':';
    put(17, in_day % 60, 2);
    // The length is given because the buffer has no terminating zero.
    return QString::fromLatin1(text, 19);
}

QString date_text(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

QString record_report::csv_header() {
    return QStringLiteral(
        "started,role,station,operator,modem,hardware,software,outcome,step,reason,seconds,server_record");
}

// The fields stand in the order of csv_header(), so the two must change together. A passed run
// leaves the step column empty, whatever failed_step_name holds.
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
    // A short write counts as a failure. Without a successful commit() QSaveFile drops its
    // temporary file, and a report already under that name stays as it was.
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
    // The period's end is excluded, so the last day comes from the millisecond before it: a span
    // that ends at midnight at the start of 6 May is shown as ending on 5 May.
    lines << QStringLiteral("period: %1 .. %2")
                 .arg(open_from ? QStringLiteral("*") : date_text(p.from),
                      open_to ? QStringLiteral("*") : date_text(p.to - 1));
    lines << QStringLiteral("runs: %1").arg(s.runs);
    lines << QStringLiteral("passed: %1").arg(s.passed);
    // The yield is held as a fraction: 0.95 is printed as 95.0 %.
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

QString record_report::failure_text(const run_record& r) {
    if (r.outcome == run_outcome::passed) {
        return QString();
    }
    const QString& step = r.failed_step_name;
    // With one of the two texts empty the other stands alone, without a colon; with both empty the
    // result is empty.
    if (r.reason.isEmpty() || step.isEmpty()) {
        return r.reason.isEmpty() ? step : r.reason;
    }
    // For the step "Clock" the reason "late" becomes "Clock: late", while "Clock is late" is
    // returned as it is.
    return r.reason.startsWith(step) ? r.reason : step + QStringLiteral(": ") + r.reason;
}

QString record_report::limits_text(const measure& m) {
    if (!m.low.isEmpty() && !m.high.isEmpty()) {
        // Both limits go in with one arg() call, so a place marker inside the lower limit is not
        // filled with the upper one.
        return QStringLiteral("%1 .. %2").arg(m.low, m.high);
    }
    if (!m.low.isEmpty()) {
        return QStringLiteral(">= ") + m.low;
    }
    if (!m.high.isEmpty()) {
        return QStringLiteral("<= ") + m.high;
    }
    return QString();
}

QString record_report::verdict_name(measure::verdict v) {
    // There is no default branch, so a compiler can point out a verdict that is added to the enum
    // and not handled here.
    switch (v) {
        case measure::verdict::pass:
            return QStringLiteral("pass");
        case measure::verdict::fail:
            return QStringLiteral("fail");
        case measure::verdict::none:
            break;
    }
    return QStringLiteral("-");
}

QString record_report::detail(const run_record& r) {
    QStringList lines;
    // The modem number is padded to seven digits: 1234 is shown as 0001234.
    lines << QStringLiteral("run %1: %2, modem %3, family %4, station %5, operator %6")
                 .arg(r.id)
                 .arg(r.role)
                 .arg(r.modem, 7, 10, QLatin1Char('0'))
                 .arg(r.family.isEmpty() ? QStringLiteral("-") : meter_identity::family_label(r.family))
                 .arg(r.station)
                 .arg(r.operator_name.isEmpty() ? QStringLiteral("-") : r.operator_name);
    // The line appears as soon as one of the three is known, with a dash for the others; reference
    // 0 means that there was none.
    if (!r.hardware.isEmpty() || !r.software.isEmpty() || r.reference != 0) {
        lines << QStringLiteral("  hardware %1, software %2, reference meter %3")
                     .arg(r.hardware.isEmpty() ? QStringLiteral("-") : r.hardware)
                     .arg(r.software.isEmpty() ? QStringLiteral("-") : r.software)
                     .arg(r.reference == 0 ? QStringLiteral("-") : QString::number(r.reference));
    }
    QString end = QStringLiteral("  %1 .. %2 (%3 s): %4")
                      .arg(time_text(r.started))
                      .arg(r.ended > 0 ? time_text(r.ended) : QStringLiteral("*"))
                      .arg(r.seconds(), 0, 'f', 1)
                      .arg(run_texts::outcome_name(r.outcome));
    if (r.outcome != run_outcome::passed && !r.failed_step_name.isEmpty()) {
        end += QStringLiteral(" at step %1").arg(r.failed_step);
    }
    const QString why = failure_text(r);
    if (!why.isEmpty()) {
        // failure_text() begins with the step's name when there is one, so it follows "at step 3"
        // after a space: "at step 3 Clock: late". Without a name the reason follows the outcome
        // after a colon.
        end += (r.failed_step_name.isEmpty() ? QStringLiteral(": ") : QStringLiteral(" ")) + why;
    }
    lines << end;
    for (const step_record& st : r.steps) {
        // A step that has not ended, or whose end is not after its start, counts as 0.0 seconds
        // instead of a negative time.
        const double s = st.ended > st.started ? double(st.ended - st.started) / 1000.0 : 0.0;
        // mid(11) cuts off the date and the space behind it: "2024-05-06 07:08:09" becomes
        // "07:08:09".
        lines << QStringLiteral("  step %1 %2: %3 .. %4 (%5 s) %6")
                     .arg(st.number)
                     .arg(st.name)
                     .arg(time_text(st.started).mid(11))
                     .arg(st.ended > 0 ? time_text(st.ended).mid(11) : QStringLiteral("*"))
                     .arg(s, 0, 'f', 1)
                     .arg(run_texts::result_name(st.result));
        for (const measure& m : st.measures) {
            QString line = QStringLiteral("    %1 = %2").arg(m.name, m.value);
            if (!m.reference.isEmpty()) {
                line += QStringLiteral(", reference %1").arg(m.reference);
            }
            if (!m.delta.isEmpty()) {
                line += QStringLiteral(", deviation %1").arg(m.delta);
            }
            const QString limits = limits_text(m);
            if (!limits.isEmpty()) {
                line += QStringLiteral(", limits %1").arg(limits);
            }
            line += QStringLiteral(": ") + verdict_name(m.result);
            lines << line;
        }
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString record_report::measures_csv(const QList<run_record>& runs) {
    QString out = QStringLiteral(
        "run,started,role,modem,outcome,step_number,step,step_started,step_ended,step_result,measure,value,"
        "reference,deviation,low,high,verdict\n");
    for (const run_record& r : runs) {
        // The run's fields are made once and repeated on each of its lines, so that a line can be
        // sorted or filtered by itself.
        const QString head = QStringList{QString::number(r.id), time_text(r.started), cell(r.role),
                                         QString::number(r.modem), run_texts::outcome_name(r.outcome)}
                                 .join(QLatin1Char(','));
        for (const step_record& st : r.steps) {
            const QString step =
                QStringList{QString::number(st.number), cell(st.name), time_text(st.started),
                            st.ended > 0 ? time_text(st.ended) : QString(), run_texts::result_name(st.result)}
                    .join(QLatin1Char(','));
            if (st.measures.isEmpty()) {
                // The header has 17 columns and the run and the step fill five each; the seven
                // commas make the seven empty measurement fields.
                out += head + QLatin1Char(',') + step + QStringLiteral(",,,,,,,\n");
                continue;
            }
            for (const measure& m : st.measures) {
                // A measurement without a verdict leaves the last field empty here, where detail()
                // prints the dash of verdict_name().
                out += head + QLatin1Char(',') + step + QLatin1Char(',') +
                       QStringList{cell(m.name),
                                   cell(m.value),
                                   cell(m.reference),
                                   cell(m.delta),
                                   cell(m.low),
                                   cell(m.high),
                                   m.result == measure::verdict::none ? QString() : verdict_name(m.result)}
                           .join(QLatin1Char(',')) +
                       QLatin1Char('\n');
            }
        }
    }
    return out;
}
