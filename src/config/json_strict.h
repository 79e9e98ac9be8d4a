#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

// JSON from outside the program (settings, bench and seed files, server replies, request bodies) read
// so that an object naming a key twice is refused as malformed: the toolkit's parser loses memory on
// such objects, and a file or peer that repeats a key means two different things at once.
namespace json_strict {

// True when some object of the text names a key twice (keys compared after their escapes are decoded).
// Text that is not JSON is scanned as far as it goes; the parser then reports what is wrong with it.
bool has_repeated_key(const QByteArray& text);

// The document, or a null document with *error (when given) saying why: the parser's message and the
// byte where it stopped, or the repeated key.
QJsonDocument parse(const QByteArray& text, QString* error = nullptr);

}  // namespace json_strict
