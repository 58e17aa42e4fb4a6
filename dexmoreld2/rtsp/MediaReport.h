// Error and assertion reports of the streaming thread, routed like the media library's own:
// to the console and to the library's log files, as its log facility says.
#pragma once

#include "platform/Media.h"

// An error text, when the facility's level takes errors: on standard output with the
// error tag in red (console switch set), into the log file (file switch set and the file
// open) and into the snapshot file (when open), each followed by the place it comes from.
void reportMediaError(platform::MediaLogFacility& facility, const char* text, const char* file,
                      const char* function, int line);

// A failed condition: always on standard output, and into the log file when it is open.
// The caller goes on.
void reportMediaAssertion(platform::MediaLogFacility& facility, const char* condition, const char* file,
                          const char* function, int line);
