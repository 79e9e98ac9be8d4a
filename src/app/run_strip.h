#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include "records/run_record.h"

class QLabel;
class QTimer;
class run_recorder;
class Ui_run_strip;

// The run's steps beside the log: done ones ticked, the current one with its time, a failed one
// marked; a run that ends badly shows its step and reason in large plain words.
class run_strip : public QWidget {
    Q_OBJECT

public:
    explicit run_strip(run_recorder* recorder, QWidget* parent = nullptr);
    ~run_strip() override;

    // The text of each step's line, in order, and the verdict: for tests and the screenshot.
    QStringList step_texts() const;
    QString verdict() const;

private slots:
    void slot_run_started(const run_record& run);
    void slot_step_started(int number, const QString& name, qint64 started);
    void slot_step_ended(int number, step_result result);
    void slot_run_ended(const run_record& run);
    void slot_tick();

private:
    enum class mark { waiting, current, done, failed, stopped, skipped };
    struct item {
        int number = 0;
        QString name;
        QLabel* label = nullptr;
        mark state = mark::waiting;
        qint64 started = 0;
    };
    void show_plan();
    item* find(int number);
    void render(item& it);

    run_recorder* rec;
    Ui_run_strip* ui;
    QTimer* tick;
    QList<item> items;
};
