#pragma once

#include <QList>
#include <QPair>
#include <QString>

// The operator's names of the steps a meter's run goes through, in the order they run.
namespace step_labels {

QList<QPair<int, QString>> calibration();
QList<QPair<int, QString>> inspection();
// The name of a step of the list; empty when the list has none.
QString of(const QList<QPair<int, QString>>& list, int number);

}  // namespace step_labels
