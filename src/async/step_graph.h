#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One step of a station sequence: its number, its name, and the steps it may hand the run to.
struct step_def {
    int number = 0;
    QString name;
    QList<int> next;
};

// Where a step sends the run when it returns.
struct step_exit {
    enum kind { go, end };
    kind what = end;
    int step = -1;

    static step_exit to(int s) { return {go, s}; }
    static step_exit finish() { return {end, -1}; }
};

// How a step ended.
enum class step_outcome {
    done,     // it returned
    stopped,  // the run was stopped while it waited
    refused,  // it asked for a step its row does not allow; the run ends
};
Q_DECLARE_METATYPE(step_outcome)
