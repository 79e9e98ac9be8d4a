/*
 * Construction and destruction here just defer to QProcess.
 */
#include "child_process.h"

child_process::child_process(QObject* parent) : QProcess(parent) {}

// The base destructor kills a child that is still running.
child_process::~child_process() = default;
