#pragma once

#include <QString>

// Why a serial port did not open, in the operator's words, from the system's error and what is known of
// the port's holder.
class port_open_failure {
public:
    enum class cause { missing, permission, busy, other };

    // The cause of an errno value from opening a device.
    static cause of_errno(int error);
    // The text after "Не удалось открыть порт <name>": empty for no known reason. holder names the
    // process that has the port open ("процесс 1234 (tarvel_calib)"), empty when not known; detail is
    // the system's own text for other causes.
    static QString text(cause c, const QString& holder, const QString& detail = QString());
    // The processes other than this one that have the device open, as "процесс PID (NAME)", read from
    // /proc (only those the user may see).
    static QString holders(const QString& device);
    // Opens the device once as the port would be opened, to learn the system's error; 0 when it opens.
    static int probe(const QString& device);
    // All of the above for a port that did not open; qt_error is the toolkit's text, locked whether the
    // toolkit refused it for its lock or exclusive use (a permission error on a device that opens).
    static QString explain(const QString& device, const QString& qt_error, bool locked);
};
