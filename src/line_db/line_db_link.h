#pragma once

#include <QObject>
#include <QThread>

#include "line_db/line_db_forwarder.h"
#include "line_db/line_db_state.h"

// The station's side of the forwarder: it runs the forwarder in a thread of its own, so that neither
// the sequence nor the event loop waits for the line database, and hands its state over.
class line_db_link : public QObject {
    Q_OBJECT

public:
    explicit line_db_link(const line_db_forwarder::options& o, QObject* parent = nullptr);
    // Stops the forwarder and waits for its thread.
    ~line_db_link() override;

    void start();
    const line_db_state& state() const { return last; }

public slots:
    // A run has ended.
    void slot_run_ended();

signals:
    void signal_state(const line_db_state& state);

private:
    QThread thread;
    line_db_forwarder* forwarder;
    line_db_state last;
};
