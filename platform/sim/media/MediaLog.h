// The simulated media library's log facility and its own log lines.
#pragma once

#include "platform/Media.h"

namespace sim {

platform::MediaLogFacility& mediaLogFacility();

// A line of the library at `level` (kMediaLogError ... kMediaLogVerbose): on standard
// output when the console switch is set and into the log file when the file switch is set
// and the file is open, each while the facility's level takes it.
void mediaLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// gfOpenLogFile and gfCloseLogFile: a bare name is a file in the camera's /tmp; 0 or -1.
int openMediaLogFile(const char* name);
void closeMediaLogFile();

} // namespace sim
