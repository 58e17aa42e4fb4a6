// The scheduler's view of this process's threads, by name: for a test that a server
// thread waits for something instead of running. A thread that polls a descriptor left
// readable runs all the time and never shows as sleeping.
#pragma once

#include <dirent.h>
#include <fstream>
#include <string>

// Whether there is a thread named `name` and every such thread sleeps now.
inline bool threadsAsleep(const std::string& name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    int named = 0;
    bool asleep = true;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        if (!std::getline(std::ifstream(task + "/comm"), comm) || comm != name)
            continue;
        ++named;
        // "tid (comm) S ...": the state follows the last parenthesis, as a name may hold one.
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const size_t close = stat.rfind(')');
        asleep = asleep && close != std::string::npos && stat.compare(close + 1, 2, " S") == 0;
    }
    ::closedir(tasks);
    return named > 0 && asleep;
}
