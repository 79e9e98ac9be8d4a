#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include "child_process.h"

// station_sim as a child of a test. launch() runs it in a folder and reads its announcement lines
// up to "ready"; stop() ends it with SIGTERM. One still running when the object goes (a failed check
// left the test early) is killed and reaped, and the kernel kills it should the test process die.
class sim_process : public child_process {
public:
    struct meter_line {
        QString name;
        quint32 modem = 0;
        QString pty;
        QString link;  // "-" for none
    };
    struct dlms_line {
        QString name;
        QString pty;
        QString link;
    };
    struct result {
        bool finished = false;  // false: still running after the time given, killed
        bool normal_exit = false;
        int code = -1;
        QByteArray out;
        QByteArray err;
    };

    // The built program, from TARVEL_BIN_DIR.
    static QString program();

    // Runs station_sim with args in dir to its end, as a script runs a command.
    static result run(const QStringList& args, const QString& dir, int timeout_ms = 20000);

    explicit sim_process(QObject* parent = nullptr);
    ~sim_process() override;

    // Starts it and waits for the "ready" line; false with the reason and what it printed.
    bool launch(const QStringList& args, const QString& dir, QString* why, int timeout_ms = 20000);

    // SIGTERM; true when it then ended by itself with exit code 0. A process that does not end in
    // time is killed.
    bool stop(QString* why, int timeout_ms = 10000);

    // The symbolic links the announcement named.
    QStringList links() const;

    QString url;
    QString ca_file;
    QList<meter_line> meters;
    QList<dlms_line> dlms;
    int ready_count = -1;
    // "standin ready" came (after the url and ca_file lines); "standin stopped" after stop().
    bool standin_ready = false;
    bool standin_stopped = false;
    QByteArray out_text;
    QByteArray err_text;

protected:
    void setupChildProcess() override;

private:
    // Parses the complete lines of out_text; false on a line of no known form.
    bool parse_lines(QString* why);
    QString report(const QString& reason);
};
