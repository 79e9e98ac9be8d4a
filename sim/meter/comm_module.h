#pragma once

#include <QByteArray>
#include <QString>

// The communication module of a virtual meter. Its type number and state number index the
// station's module name tables (type 2 "2G", 5 "4G", 7 "NB-IOT"; state 4 "ошибка конфигурации",
// 6 "в процессе конфигурации", 7 "сконфигурирован").
class comm_module {
public:
    enum state_number { state_off = 0, state_error = 4, state_configuring = 6, state_configured = 7 };

    struct options {
        int type = 2;
        QString text;  // the module's own identification, after the type byte
        int configure_ms = 3000;
        bool configured = false;  // settings already stored at power-up
    };

    comm_module() : comm_module(options()) {}
    explicit comm_module(const options& o);

    // Reply to "EF46": EF 46, the type number, the module text. The stored settings are never
    // given back: they hold the password.
    QByteArray type_reply() const;

    // "EF46" with data: the type byte and the access settings text. A type byte other than the
    // module's, or an empty APN, leaves the module in the error state; otherwise the module
    // configures itself for configure_ms.
    void write_settings(const QByteArray& data, qint64 now_ms);

    // Reply to "EF47": EF 47, the state number, a short text of the module.
    QByteArray state_reply(qint64 now_ms, bool stuck) const;
    int state(qint64 now_ms, bool stuck) const;

    // The meter restarted; a configured module configures again once the meter is up at up_ms.
    void restart(qint64 up_ms);

    int type() const { return o_.type; }

private:
    options o_;
    bool has_settings_ = false;
    bool bad_settings_ = false;
    qint64 ready_at_ms_ = 0;
};
