#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace station_test {

// The ways of answering the whole runs of both roles are proved against: each a bench meter's
// "dialect" object. "echo" is the bench's own habit (a write answered with the register and the value
// stored); the others acknowledge a write with the command's first two bytes and a status byte, leave
// the commands sent without a wait unanswered, or send their identity unasked between commands.
struct bench_dialect {
    const char* name;
    const char* json;
};

inline const QList<bench_dialect>& bench_dialects() {
    static const QList<bench_dialect> all{
        {"echo", "{}"},
        {"short", R"({"write_ack": "short"})"},
        {"status", R"({"write_ack": "status", "status": 5})"},
        {"unawaited unanswered", R"({"answers_unawaited": false})"},
        {"short, unasked identity",
         R"({"write_ack": "short", "unsolicited": "identity", "unsolicited_every": 3})"},
    };
    return all;
}

// A bench object, a meter array or one meter object with every meter given the dialect.
inline QByteArray with_dialect(const QByteArray& bench_json, const QString& dialect_json) {
    const QJsonDocument doc = QJsonDocument::fromJson(bench_json);
    const QJsonObject dialect = QJsonDocument::fromJson(dialect_json.toUtf8()).object();
    const auto each = [&dialect](QJsonArray meters) {
        for (int i = 0; i < meters.size(); ++i) {
            QJsonObject m = meters[i].toObject();
            m.insert(QStringLiteral("dialect"), dialect);
            meters[i] = m;
        }
        return meters;
    };
    if (doc.isArray()) {
        return QJsonDocument(each(doc.array())).toJson(QJsonDocument::Compact);
    }
    QJsonObject bench = doc.object();
    if (!bench.contains(QStringLiteral("meters"))) {
        bench.insert(QStringLiteral("dialect"), dialect);
        return QJsonDocument(bench).toJson(QJsonDocument::Compact);
    }
    bench.insert(QStringLiteral("meters"), each(bench.value(QStringLiteral("meters")).toArray()));
    return QJsonDocument(bench).toJson(QJsonDocument::Compact);
}

}  // namespace station_test
