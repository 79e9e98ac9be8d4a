#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// The contents of the calibration-log outbox file, read without the file: one JSON object whose
// "lines" array holds {"modem_id", "log", "time"} objects ("time" may be absent).
namespace outbox_file {

struct entry {
    quint32 modem = 0;
    QString text;
    qint64 time_ms = 0;
};

// The kept lines in file order. False with the reason in *why for anything else, and then *entries
// is left empty: a file with one bad line is not ours to half-read.
bool parse(const QByteArray& bytes, QList<entry>* entries, QString* why);

}  // namespace outbox_file
