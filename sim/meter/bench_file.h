#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include "sim/meter/bench_config.h"

// Reads a bench file: one JSON object describing the load and the meters (format in
// sim/README.md). Every value is checked; the first problem is reported with its place.
class bench_file {
public:
    static bool read(const QString& path, bench_config* out, QString* error);
    static bool parse(const QByteArray& json, bench_config* out, QString* error);

    // "0x13", "13" (hexadecimal) or a JSON number; -1 when it is neither or outside 0..255.
    static int parse_code(const QVariant& value);
    // "0.0.6.7" or "6.07" into the two software version bytes.
    static bool parse_software(const QString& text, quint8* hi, quint8* lo);
    // Exactly four hexadecimal digits into two bytes.
    static bool parse_key(const QString& text, QByteArray* out);
};
