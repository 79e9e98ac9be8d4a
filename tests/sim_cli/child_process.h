#pragma once

#include <QProcess>

// The process class for every child a test starts. Qt forks a plain QProcess with a clone() flag that
// qemu-user refuses (the arm64 suite runs under it), and an object of any subclass with a plain fork,
// since a subclass may override setupChildProcess(); being a subclass is all this class is for.
class child_process : public QProcess {
public:
    explicit child_process(QObject* parent = nullptr);
    ~child_process() override;
};
