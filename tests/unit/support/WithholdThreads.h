// Inside the body of runWithoutThreads, after ThreadLimit::lift() let it set up what needs
// threads of its own (a thread started before the fork would be missing in the child, its
// locks maybe taken): no thread can be created again until the next lift().
#pragma once

#include <sys/resource.h>

inline bool withholdThreads()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0)
        return false;
    limit.rlim_cur = 0;
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
}
