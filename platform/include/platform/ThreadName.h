// The name a thread shows in top -H, ps -L and /proc/PID/task/TID/comm.
#pragma once

#include <cstring>
#include <pthread.h>

namespace platform {

// Names the calling thread. The kernel keeps 15 characters and pthread_setname_np refuses a
// longer name outright, so a longer one is cut rather than lost. The simulated platform's
// threads start with "sim-", so a look at the threads tells the camera's own work from the
// simulation's.
inline void nameThisThread(const char* name)
{
    char kept[16] = {};
    std::memcpy(kept, name, strnlen(name, sizeof(kept) - 1));
    pthread_setname_np(pthread_self(), kept);
}

} // namespace platform
