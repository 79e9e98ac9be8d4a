#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// Every key of the station settings file as a typed value, with its default and its range. A key that
// is absent gets its default; one of the wrong type or out of range gets its default and a trace line.
struct station_config {
    static constexpr int default_timeout_ms = 30000;
    static constexpr int min_timeout_ms = 1;  // 0 would mean waiting for ever
    static constexpr int max_timeout_ms = 3600000;
    // Without server_deadline_ms a whole exchange may take this many idle time-outs.
    static constexpr int deadline_factor = 4;
    static constexpr int max_deadline_ms = deadline_factor * max_timeout_ms;
    // The keys of the meter firmware after "EF85" (unlock) and "EF82" (reboot confirmation).
    static constexpr char default_unlock_hex[] = "A5C3";
    static constexpr char default_reboot_hex[] = "5AA5";
    // How long the run records are kept (days).
    static constexpr int default_record_days = 730;
    static constexpr int min_record_days = 1;
    static constexpr int max_record_days = 36500;
    // How long a meter's communication module may take to report itself configured (seconds).
    static constexpr int default_module_limit_s = 300;
    static constexpr int min_module_limit_s = 1;
    static constexpr int max_module_limit_s = 86400;

    // Connection panel.
    QString serial_1 = QStringLiteral("COM3");  // port last connected as port 1
    QString serial_2 = QStringLiteral("COM4");  // port last connected as port 2
    QStringList extra_ports;                    // device paths of virtual ports, text entries only
    // A bench of several positions: the ports of serial_3 ... serial_9 that are set, in that order. Empty:
    // the two-port station.
    static constexpr int max_bench_ports = 9;
    QStringList more_ports;
    // How the positions' current paths run: in series one open relay interrupts every meter's current
    // and the reference's. Series unless the file says isolated: a bench taken for isolated that is in
    // series would correct meters from interrupted readings.
    enum class circuit { series, isolated };
    circuit bench_circuit = circuit::series;
    bool is_bench() const { return !more_ports.isEmpty(); }
    // Every meter port of the bench, port 1 first; the reference meter is on one of them.
    QStringList bench_ports() const { return QStringList{serial_1, serial_2} + more_ports; }
    QString bs_id;        // base-station number as text (a string or a number)
    float ul_rssi = -65;  // signal-strength thresholds shown in the panel
    float dl_rssi = -80;

    // Communication-module editor. The indexes are those of its boxes; another number leaves the
    // box without a choice.
    int module_type = 0;  // 0 "2G", 1 "4G", 2 "NB-IOT"
    int module_auth = 0;  // 0 PAP, 1 CHAP
    int module_ant = 0;   // 0 internal, 1 external
    int module_sim = 0;   // 0 SIM holder, 1 SIM chip
    QString module_apn;
    QString module_login;
    QString module_pass;

    QString set_settings;  // settings preset last chosen

    // Sign-in presets.
    QStringList users;                 // member names of the "users" object, ascending
    std::optional<QString> last_user;  // present: the user box shows it
    std::optional<QString> pass;       // present: the station signs in by itself

    // Servers. The addresses are kept as written (a value that is not text as its JSON text); the
    // access manager decides whether they are usable.
    QString server_url;
    QString update_url;
    QString telecom_url;
    QString ca_file;  // PEM file; station_config_file makes it absolute (relative to the settings file)
    int server_timeout_ms = default_timeout_ms;
    // How long one whole exchange may take, however the data trickles in; 0: not set, see deadline_ms().
    int server_deadline_ms = 0;

    // Four upper-case hexadecimal digits each; a value that is not four hexadecimal digits gets the default.
    QByteArray meter_unlock_hex = default_unlock_hex;
    QByteArray meter_reboot_hex = default_reboot_hex;

    // Run records older than this many days are removed at start.
    int record_days = default_record_days;
    int module_limit_s = default_module_limit_s;

    // The line database: a libpq connection ("host=... dbname=... user=..."), without a password;
    // empty: the station keeps its runs to itself. The password comes from line_db_password_file (owner
    // only; station_config_file makes it absolute like ca_file) or from libpq's own password file.
    QString line_db;
    QString line_db_password_file;

    // server_deadline_ms, or deadline_factor idle time-outs when it is not set.
    int deadline_ms() const {
        return server_deadline_ms > 0 ? server_deadline_ms : deadline_factor * server_timeout_ms;
    }

    // A key the station did not take as written: unknown (perhaps misspelt), of the wrong type or out of
    // range. The station goes on with the default; the operator is told.
    struct mistake {
        QString key;
        QString what;
    };
    QList<mistake> mistakes;

    // The typed values of a decoded settings object; an empty map gives every default.
    static station_config from_map(const QVariantMap& map);
};
