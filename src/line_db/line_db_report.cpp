/*
 * Builds three reports, as text or CSV, from queries that leave counting and joining to the
 * PostgreSQL server. Each report function runs on the caller's open connection, walks its rows
 * once and gathers a local string; *out is set last, so a failed query leaves it as it was and
 * puts the reason in *error. Periods are half open, from included and to excluded, and stored
 * times are milliseconds since the epoch. line() also wraps its work in a transaction to hold a
 * memory setting; the other two do without one.
 */
#include "line_db/line_db_report.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "records/run_record.h"
#include "records/sql_run.h"

namespace {

bool failed(const QSqlQuery& q, QString* error) {
    *error = q.lastError().text().simplified();
    return false;
}

// In the local time zone of the computer that prints the report, whichever station made the run.
QString when(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Milliseconds to seconds with one decimal: 12300 gives 12.3. NULL, the cycle time of a group
// without a passed run, gives a dash rather than a misleading 0.0.
QString seconds(const QVariant& ms) {
    return ms.isNull() ? QStringLiteral("-") : QString::number(ms.toDouble() / 1000.0, 'f', 1);
}

// Quoted only when a comma, a quote or a line feed would otherwise split the field or its row;
// quotes inside are doubled, so a"b,c becomes "a""b,c".
QString csv_field(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n'))) {
        return text;
    }
    QString out = text;
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString csv_line(const QStringList& fields) {
    QStringList out;
    for (const QString& f : fields) {
        out << csv_field(f);
    }
    return out.join(QLatin1Char(',')) + QLatin1Char('\n');
}

// The false argument forbids cutting: longer text stays whole and pushes the later columns to the
// right. The added blank keeps two full columns apart.
QString padded(const QString& text, int width) {
    return text.leftJustified(width, QLatin1Char(' '), false) + QLatin1Char(' ');
}

}  // namespace

namespace line_db_report {

static bool line_in_transaction(QSqlDatabase& db, const record_period& period, bool csv, QString* out,
                                QString* error);

bool line(QSqlDatabase& db, const record_period& period, bool csv, QString* out, QString* error) {
    // The counts by cycle time fit in memory (the schema's statistics tell the planner how few they
    // are): room for their hash tables, for this report's transaction only.
    if (!db.transaction()) {
        *error = db.lastError().text().simplified();
        return false;
    }
    const bool ok = line_in_transaction(db, period, csv, out, error);
    // The report writes nothing, so a rollback serves success and failure alike. It ends the
    // work_mem setting, which SET LOCAL ties to the transaction, and leaves the connection usable
    // after a failed statement.
    db.rollback();
    return ok;
}

// Must run inside the transaction opened by line(). The first query has three stages: r counts the
// runs per key and tenth of a second, b adds those counts up for the whole line and for each of
// the four keys, w adds running sums by cycle time within a group. The tenth is NULL for a run
// that did not pass, so the non-NULL counts are the passed runs; an end before the start counts as
// zero time.
static bool line_in_transaction(QSqlDatabase& db, const record_period& period, bool csv, QString* out,
                                QString* error) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!run_sql(q, QStringLiteral("SET LOCAL work_mem = '64MB'"))) {
        return failed(q, error);
    }
    // One pass over the period's runs, counted by station, role, position, family and cycle time; the
    // groupings are sums over those counts. The cycle time is that of the passed runs, at its nearest
    // rank as the station's own statistics take it, in tenths of a second: a sort of a million runs per
    // grouping would cost seconds.
    q.prepare(QStringLiteral(
        "WITH r AS (SELECT login, role, position, family,"
        // As the schema's statistics name it, literally.
        "   CASE WHEN outcome = 'passed' THEN greatest(ended - started, 0) / 100 END AS tenth, count(*) AS n"
        "   FROM runs WHERE started >= ? AND started < ? GROUP BY 1, 2, 3, 4, 5),"
        " b AS (SELECT GROUPING(login) AS gl, GROUPING(role) AS gr, GROUPING(position) AS gp,"
        "   GROUPING(family) AS gf, login::text AS login, role, position, family, tenth, sum(n) AS n FROM r"
        "   GROUP BY GROUPING SETS ((tenth), (login, tenth), (role, tenth), (position, tenth), (family, "
        "tenth))),"
        " w AS (SELECT *, sum(n) OVER g AS total, sum(n) FILTER (WHERE tenth IS NOT NULL) OVER g AS passed,"
        "   sum(n) FILTER (WHERE tenth IS NOT NULL) OVER (g ORDER BY tenth ROWS UNBOUNDED PRECEDING) AS below"
        "   FROM b WINDOW g AS (PARTITION BY gl, gr, gp, gf, login, role, position, family))"
        " SELECT gl, gr, gp, gf, login, role, position, family, max(total), coalesce(max(passed), 0),"
        "   min(tenth) FILTER (WHERE below >= 0.5 * passed) * 100,"
        "   min(tenth) FILTER (WHERE below >= 0.9 * passed) * 100"
        " FROM w GROUP BY gl, gr, gp, gf, login, role, position, family"
        " ORDER BY 1 DESC, 2 DESC, 3 DESC, 4 DESC, 5, 6, 7, 8"));
    // The cycle times are the smallest tenth whose running count reaches half, or nine tenths, of
    // the passed runs. With four passed runs of 10.0, 12.0, 12.0 and 15.0 s the running counts are
    // 1, 3 and 4: the median needs 2 and is 12.0 s, the 90th percentile needs 3.6 and is 15.0 s.
    q.addBindValue(period.from);
    q.addBindValue(period.to);
    if (!run_prepared(q)) {
        return failed(q, error);
    }
    QString text;
    if (csv) {
        text += csv_line({QStringLiteral("by"), QStringLiteral("key"), QStringLiteral("runs"),
                          QStringLiteral("passed"), QStringLiteral("yield_percent"),
                          QStringLiteral("cycle_median_s"), QStringLiteral("cycle_p90_s")});
    } else {
        text += QStringLiteral("line report: runs started %1 to %2\n")
                    .arg(period.from > 0 ? when(period.from) : QStringLiteral("the first"),
                         period.to < record_period::all().to ? when(period.to) : QStringLiteral("now"));
        text += padded(QStringLiteral("by"), 9) + padded(QStringLiteral("key"), 24) +
                padded(QStringLiteral("runs"), 8) + padded(QStringLiteral("passed"), 8) +
                padded(QStringLiteral("yield"), 7) + padded(QStringLiteral("median s"), 9) +
                QStringLiteral("p90 s\n");
    }
    // The descending sort by grouping flags puts the whole line first, then families, positions,
    // roles and stations. A period without runs gives no rows here, not even one for the line.
    while (q.next()) {
        QString by;
        QString key;
        // GROUPING() is 0 for the column a row is grouped by and 1 for the others; for the whole
        // line all four are 1. The flags decide, not a NULL key, because a position can itself be
        // NULL in a row grouped by position.
        if (q.value(0).toInt() == 0) {
            by = QStringLiteral("station");
            key = q.value(4).toString();
        } else if (q.value(1).toInt() == 0) {
            by = QStringLiteral("role");
            key = q.value(5).toString();
        } else if (q.value(2).toInt() == 0) {
            by = QStringLiteral("position");
            key = q.value(6).isNull() ? QStringLiteral("-") : q.value(6).toString();
        } else if (q.value(3).toInt() == 0) {
            by = QStringLiteral("family");
            key = q.value(7).toString().isEmpty() ? QStringLiteral("-") : q.value(7).toString();
        } else {
            by = QStringLiteral("line");
            key = QStringLiteral("all");
        }
        const qint64 runs = q.value(8).toLongLong();
        const qint64 passed = q.value(9).toLongLong();
        // Passed runs over runs of whatever outcome, in percent: 9 of 12 gives 75.0.
        const QString yield =
            runs > 0 ? QString::number(100.0 * double(passed) / double(runs), 'f', 1) : QStringLiteral("-");
        if (csv) {
            text += csv_line({by, key, QString::number(runs), QString::number(passed), yield,
                              seconds(q.value(10)), seconds(q.value(11))});
        } else {
            text += padded(by, 9) + padded(key, 24) + padded(QString::number(runs), 8) +
                    padded(QString::number(passed), 8) + padded(yield + QLatin1Char('%'), 7) +
                    padded(seconds(q.value(10)), 9) + seconds(q.value(11)) + QLatin1Char('\n');
        }
    }
    q.prepare(
        QStringLiteral("SELECT role, failed_step_name, count(*) FROM runs"
                       " WHERE started >= ? AND started < ? AND outcome = ?"
                       " GROUP BY role, failed_step_name ORDER BY 3 DESC, 1, 2"));
    q.addBindValue(period.from);
    q.addBindValue(period.to);
    q.addBindValue(run_texts::outcome_name(run_outcome::failed));
    if (!run_prepared(q)) {
        return failed(q, error);
    }
    if (!csv) {
        text += QStringLiteral("failures by step:\n");
    }
    bool any = false;
    while (q.next()) {
        any = true;
        const QString step = q.value(1).toString().isEmpty() ? QStringLiteral("-") : q.value(1).toString();
        // The count goes in the runs column and the four columns after it stay empty, so these
        // rows keep the seven fields of the CSV header.
        if (csv) {
            text += csv_line({QStringLiteral("failed_step"), q.value(0).toString() + QLatin1Char('/') + step,
                              q.value(2).toString(), QString(), QString(), QString(), QString()});
        } else {
            text += QStringLiteral("  %1  %2: %3\n").arg(q.value(0).toString(), step, q.value(2).toString());
        }
    }
    if (!csv && !any) {
        text += QStringLiteral("  none\n");
    }
    *out = text;
    return true;
}

// The query returns runs, steps and measurements as flat rows; the text form finds its headings
// where the run id or the step's seq changes. The outer joins keep a run without steps and a step
// without measurements: steps with three measurements and with none give four rows, a run without
// steps gives one. This relies on the ORDER BY, where run_id separates runs started in the same
// millisecond.
bool history(QSqlDatabase& db, quint32 modem, bool csv, QString* out, QString* error) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(
        "SELECT r.run_id::text, r.login::text, r.station, r.role, r.position, r.started, r.ended, r.outcome,"
        " r.failed_step_name, r.reason, r.hardware, r.software, r.family, s.seq, s.number, s.name, s.result,"
        " m.idx, m.name, m.value, m.reference, m.delta, m.low, m.high, m.verdict"
        " FROM runs r LEFT JOIN steps s ON s.run_id = r.run_id"
        " LEFT JOIN measurements m ON m.run_id = s.run_id AND m.seq = s.seq"
        " WHERE r.modem = ? ORDER BY r.started, r.run_id, s.seq, m.idx"));
    q.addBindValue(qint64(modem));
    if (!run_prepared(q)) {
        return failed(q, error);
    }
    QString text;
    if (csv) {
        text += csv_line({QStringLiteral("run_id"), QStringLiteral("station"), QStringLiteral("role"),
                          QStringLiteral("position"), QStringLiteral("started"), QStringLiteral("ended"),
                          QStringLiteral("outcome"), QStringLiteral("step"), QStringLiteral("step_result"),
                          QStringLiteral("measure"), QStringLiteral("value"), QStringLiteral("reference"),
                          QStringLiteral("delta"), QStringLiteral("low"), QStringLiteral("high"),
                          QStringLiteral("verdict")});
    }
    QString run_seen;
    int step_seen = -1;
    int runs = 0;
    // Gathered apart from the heading, which gives the number of runs and so can be written only
    // after the last row.
    QString body;
    while (q.next()) {
        const QString run_id = q.value(0).toString();
        const QString station = QStringLiteral("%1 (%2)").arg(q.value(1).toString(), q.value(2).toString());
        const QString position = q.value(4).isNull() ? QStringLiteral("-") : q.value(4).toString();
        // CSV repeats the run's and the step's fields in each row, so that a row can be read by
        // itself; fields of an absent step or measurement stay empty.
        if (csv) {
            body += csv_line({run_id, station, q.value(3).toString(), position, when(q.value(5).toLongLong()),
                              when(q.value(6).toLongLong()), q.value(7).toString(),
                              q.value(13).isNull() ? QString()
                                                   : QStringLiteral("%1 %2").arg(q.value(14).toString(),
                                                                                 q.value(15).toString()),
                              q.value(16).toString(), q.value(18).toString(), q.value(19).toString(),
                              q.value(20).toString(), q.value(21).toString(), q.value(22).toString(),
                              q.value(23).toString(), q.value(24).toString()});
            if (run_id != run_seen) {
                ++runs;
                run_seen = run_id;
            }
            continue;
        }
        // step_seen is reset too, else the first step of this run would lose its heading when its
        // seq equals the last one of the run before.
        if (run_id != run_seen) {
            ++runs;
            run_seen = run_id;
            step_seen = -1;
            const qint64 started = q.value(5).toLongLong();
            const qint64 ended = q.value(6).toLongLong();
            // One arg() call fills the nine marks in a single pass, so a %1 inside a stored text
            // is left as it is. An end before the start shows as 0.0 s.
            body +=
                QStringLiteral(
                    "%1  %2  station %3  position %4  %5  %6 s  hardware %7 software %8 family %9\n")
                    .arg(when(started), q.value(3).toString(), station, position, q.value(7).toString(),
                         QString::number(ended > started ? double(ended - started) / 1000.0 : 0.0, 'f', 1),
                         q.value(10).toString(), q.value(11).toString(), q.value(12).toString());
            if (!q.value(8).toString().isEmpty() || !q.value(9).toString().isEmpty()) {
                body +=
                    QStringLiteral("  failed at %1: %2\n").arg(q.value(8).toString(), q.value(9).toString());
            }
            body += QStringLiteral("  run id %1\n").arg(run_id);
        }
        if (q.value(13).isNull()) {
            continue;
        }
        if (q.value(13).toInt() != step_seen) {
            step_seen = q.value(13).toInt();
            body += QStringLiteral("  step %1 %2: %3\n")
                        .arg(q.value(14).toString(), q.value(15).toString(), q.value(16).toString());
        }
        if (q.value(17).isNull()) {
            continue;
        }
        // One limit is enough for the brackets: a low of 4.5 without a high prints as [4.5..].
        QString limits;
        if (!q.value(22).toString().isEmpty() || !q.value(23).toString().isEmpty()) {
            limits = QStringLiteral(" [%1..%2]").arg(q.value(22).toString(), q.value(23).toString());
        }
        QString against;
        if (!q.value(20).toString().isEmpty()) {
            against = QStringLiteral(" against %1").arg(q.value(20).toString());
            if (!q.value(21).toString().isEmpty()) {
                against += QStringLiteral(" (delta %1)").arg(q.value(21).toString());
            }
        }
        body += QStringLiteral("    %1 = %2%3%4 %5\n")
                    .arg(q.value(18).toString(), q.value(19).toString(), against, limits,
                         q.value(24).toString().isEmpty() ? QStringLiteral("-") : q.value(24).toString());
    }
    if (!csv) {
        text += QStringLiteral("meter %1: %2 runs in the line database\n").arg(modem).arg(runs);
    }
    *out = text + body;
    return true;
}

// Looks for breaks in the order of calibration, then inspection, with one query for each
// direction. A calibration counts only when it passed and is taken at its end; an inspection
// counts whatever its outcome and is taken at its start.
bool trace_gaps(QSqlDatabase& db, const record_period& period, int days, qint64 now_ms, bool csv,
                QString* out, QString* error) {
    const QString calibration = QLatin1String(run_texts::calibration);
    const QString inspection = QLatin1String(run_texts::inspection);
    const QString passed = run_texts::outcome_name(run_outcome::passed);
    // Widened before the multiplication: 25 days are 2160000000 ms, more than a 32-bit int holds.
    const qint64 window = qint64(days) * 86400000;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(
        "SELECT i.modem, min(i.started), count(*) FROM runs i WHERE i.role = ? AND i.started >= ? AND "
        "i.started < ?"
        " AND NOT EXISTS (SELECT 1 FROM runs c WHERE c.modem = i.modem AND c.role = ? AND c.outcome = ?"
        " AND c.ended <= i.started) GROUP BY i.modem ORDER BY 2, 1"));
    // The search for a calibration ignores the period, so one done long before it still covers an
    // inspection. Each inspection is judged by itself: a meter inspected on Monday, first
    // calibrated on Tuesday and inspected again on Wednesday gets a count of 1, at Monday's time.
    q.addBindValue(inspection);
    q.addBindValue(period.from);
    q.addBindValue(period.to);
    q.addBindValue(calibration);
    q.addBindValue(passed);
    if (!run_prepared(q)) {
        return failed(q, error);
    }
    QString text;
    if (csv) {
        text += csv_line(
            {QStringLiteral("gap"), QStringLiteral("modem"), QStringLiteral("at"), QStringLiteral("runs")});
    } else {
        text += QStringLiteral("meters inspected without a passed calibration:\n");
    }
    int count = 0;
    while (q.next()) {
        ++count;
        if (csv) {
            text += csv_line({QStringLiteral("inspected_not_calibrated"), q.value(0).toString(),
                              when(q.value(1).toLongLong()), q.value(2).toString()});
        } else {
            text += QStringLiteral("  %1  first inspected %2  (%3 inspections)\n")
                        .arg(q.value(0).toString(), when(q.value(1).toLongLong()), q.value(2).toString());
        }
    }
    if (!csv && count == 0) {
        text += QStringLiteral("  none\n");
    }
    q.prepare(QStringLiteral(
        "SELECT c.modem, max(c.ended) AS last FROM runs c WHERE c.role = ? AND c.outcome = ?"
        " AND c.ended >= ? AND c.ended < ? GROUP BY c.modem"
        " HAVING max(c.ended) + ? < ? AND NOT EXISTS (SELECT 1 FROM runs i WHERE i.modem = c.modem"
        " AND i.role = ? AND i.started >= max(c.ended) AND i.started <= max(c.ended) + ?)"
        " ORDER BY 2, 1"));
    // A meter is listed once its window has run out before now_ms and no inspection started inside
    // it, both ends included. With 7 days, a calibration on the 1st is not listed on the 6th; on
    // the 10th it is, even if an inspection came on the 9th. The window is bound twice, for the
    // waiting time and for the search.
    q.addBindValue(calibration);
    q.addBindValue(passed);
    q.addBindValue(period.from);
    q.addBindValue(period.to);
    q.addBindValue(window);
    q.addBindValue(now_ms);
    q.addBindValue(inspection);
    q.addBindValue(window);
    if (!run_prepared(q)) {
        return failed(q, error);
    }
    if (!csv) {
        text += QStringLiteral("meters calibrated and passed but not inspected within %1 days:\n").arg(days);
    }
    count = 0;
    while (q.next()) {
        ++count;
        if (csv) {
            text += csv_line({QStringLiteral("calibrated_not_inspected"), q.value(0).toString(),
                              when(q.value(1).toLongLong()), QString()});
        } else {
            text += QStringLiteral("  %1  calibrated %2\n")
                        .arg(q.value(0).toString(), when(q.value(1).toLongLong()));
        }
    }
    if (!csv && count == 0) {
        text += QStringLiteral("  none\n");
    }
    *out = text;
    return true;
}

}  // namespace line_db_report
