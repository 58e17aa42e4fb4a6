// Diagnostic lines of the device-control daemon, all to standard output.
//
// Three forms: plain text; the time prefix "YYYYMMDD-hhmmss.nnnnnnnnn | "; and the time
// prefix with a level letter ('I' information, 'W' warning, 'C' error). Every call
// writes exactly one line (a newline is added when the text has none) in one write, so
// lines of different threads never interleave.
#pragma once

namespace dlog {

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stamped(const char* format, ...) __attribute__((format(printf, 1, 2)));
void level(char level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "[ERROR] : <strerror> (code <errno>) Line=<line>, Function=<fn>, File=<file>" when
// `error` is non-zero; nothing otherwise.
void errorReport(int error, int line, const char* function, const char* file);

} // namespace dlog

#define DLOG_ERROR_REPORT(err) dlog::errorReport((err), __LINE__, __func__, __FILE__)
