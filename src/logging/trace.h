#pragma once

#include <QDebug>

// Process-wide log level (0 turns logging off) and the flag that tells the message handler
// that a message already carries its time stamp and tag. Both are defined in trace.cpp.
extern int debug_level;
extern thread_local bool is_lable_used;

namespace trace {

// Starts one trace line on the debug channel: the local time, the tag and the location label
// "{file;line}" (line right-justified to 4), then the caller streams its items.
QDebug begin(const char* tag, const char* file, int line);

}  // namespace trace

// The one trace-line construct: TRACE(threshold, tag) << item << item;
// Nothing is evaluated unless the log level is above the threshold.
#define TRACE(threshold, tag)                                                            \
    for (bool trace_once_ = debug_level > (threshold); trace_once_; trace_once_ = false) \
    trace::begin((tag), __FILE__, __LINE__)

// Exceptions and events of every subsystem, written from log level 1.
#define TRACE_EXC TRACE(0, " (Exc) ")
// Request-level detail of the server client, written from log level 5.
#define TRACE_DBG TRACE(4, " (Dbg) ")
