// The operation trace: one line per request on the daemon's diagnostic output (standard
// error), never in a response. Only operation names and tokens go into it, never a
// request's credentials.
#pragma once

#include <cstdio>

inline void traceOperation(const char* service, const char* operation)
{
    std::fprintf(stderr, "%s: %s\n", service, operation);
}
