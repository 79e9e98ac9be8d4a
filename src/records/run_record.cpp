/*
 * Turns run outcomes and step results into fixed names and back by searching one constant table
 * per enum, so both directions share one spelling. The operator's labels come from a separate
 * switch and have no way back to a value.
 */
#include "records/run_record.h"

#include <array>
#include <utility>

namespace {

// A new outcome needs a row here, a larger array size and a case in outcome_label. Changing a text
// makes names stored under the old one read back as running.
const std::array<std::pair<run_outcome, const char*>, 7> outcome_names{{
    {run_outcome::running, "running"},
    {run_outcome::passed, "passed"},
    {run_outcome::failed, "failed"},
    {run_outcome::cancelled, "cancelled"},
    {run_outcome::lost, "lost"},
    {run_outcome::server, "server"},
    {run_outcome::interrupted, "interrupted"},
}};

const std::array<std::pair<step_result, const char*>, 4> result_names{{
    {step_result::running, "running"},
    {step_result::done, "done"},
    {step_result::failed, "failed"},
    {step_result::stopped, "stopped"},
}};

}  // namespace

QString run_texts::outcome_name(run_outcome o) {
    for (const auto& [value, name] : outcome_names) {
        if (value == o) {
            return QString::fromLatin1(name);
        }
    }
    // Reached only for a value without a row in the table.
    return QStringLiteral("running");
}

run_outcome run_texts::outcome_of(const QString& name) {
    for (const auto& [value, text] : outcome_names) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return run_outcome::running;
}

QString run_texts::result_name(step_result r) {
    for (const auto& [value, name] : result_names) {
        if (value == r) {
            return QString::fromLatin1(name);
        }
    }
    return QStringLiteral("running");
}

// The match is exact and case-sensitive: "done" gives done, while "Done" or "cancelled", an
// outcome's name, falls through to running.
step_result run_texts::result_of(const QString& name) {
    for (const auto& [value, text] : result_names) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return step_result::running;
}

QString run_texts::outcome_label(run_outcome o) {
    switch (o) {
        case run_outcome::running:
            return QStringLiteral("Идёт");
        case run_outcome::passed:
            return QStringLiteral("Годен");
        case run_outcome::failed:
            return QStringLiteral("Брак");
        case run_outcome::cancelled:
            return QStringLiteral("Прервано оператором");
        case run_outcome::lost:
            return QStringLiteral("Связь со счетчиком потеряна");
        case run_outcome::server:
            return QStringLiteral("Ошибка сервера");
        case run_outcome::interrupted:
            return QStringLiteral("Прервано: станция остановлена");
    }
    // A value that is no listed outcome gets a null string, unlike outcome_name, which answers
    // "running".
    return QString();
}
