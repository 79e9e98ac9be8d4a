#pragma once

#include <QObject>
#include <functional>
#include <optional>

#include "async/step_task.h"

class run_scope;

// The serial number the operator types for a meter, as both stations ask for it: the dialog opens for
// typing while the run goes on, a later step asks for the answer and waits for it, and the station
// answers (0 for a cancelled dialog). The station side is the asker and the signals; the sequence side
// is open(), release() and answer().
class serial_number_request : public QObject {
    Q_OBJECT

public:
    explicit serial_number_request(QObject* parent = nullptr);

    // The station's side. Who is asked for the answer, which comes back through slot_answer (unset: the
    // answer is 0), and who tells the number typed so far.
    void set_asker(std::function<void()> ask) { asker = std::move(ask); }
    void set_reader(std::function<int()> read) { reader = std::move(read); }

    // Opens the dialog for typing (signal_open), in place of one that is open.
    void open();
    // Closes an open dialog without an answer (signal_release); an answer on its way is dropped.
    void release();
    bool is_open() const { return opened; }
    // The number typed so far; 0 when no dialog is open.
    int typed() const { return opened && reader ? reader() : 0; }
    // Asks for the answer and waits for it on the scope's clock; -1 when the wait ended without one.
    step_task<int> answer(run_scope* scope);

public slots:
    // The operator's answer; one nobody waits for (the step was stopped meanwhile) is dropped.
    void slot_answer(int number);

signals:
    void signal_open();
    void signal_release();
    // The answer slot_answer took, for the step that waits for it.
    void signal_answered(int number);

private:
    std::function<void()> asker;
    std::function<int()> reader;
    bool opened = false;
    bool asked = false;
    std::optional<int> given;
};
