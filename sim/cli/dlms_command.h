#pragma once

#include <QList>
#include <QString>

class QCommandLineParser;
class QObject;
class dlms_pty_meter;
class meter_bench;

// The "--dlms" part of station_sim: a virtual meter of the bench also answers on a pty of its own
// through a DLMS association over HDLC, the VUDODIV5 commands tunnelled in Set-Requests.
class dlms_command {
public:
    static void add_options(QCommandLineParser& parser);

    // Opens one DLMS pty per "--dlms METER[=LINK]"; false with a reason. The meters stay children of parent.
    static bool start(const QCommandLineParser& parser, meter_bench& bench, QObject* parent,
                      QList<dlms_pty_meter*>* out, QString* error);

    // "dlms NAME PTY LINK" per DLMS pty, flushed.
    static void announce(const QStringList& names, const QList<dlms_pty_meter*>& meters);
};
