// The scheduler's view of this process's threads, by name: for a test that a server
// thread waits for something instead of running, or that a thread is there at all.
#pragma once

#include <dirent.h>
#include <fstream>
#include <string>

// Calls `visit` with the /proc folder of each thread of this process named `name`.
template <typename Visit>
void forEachThreadNamed(const std::string& name, Visit visit)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        if (std::getline(std::ifstream(task + "/comm"), comm) && comm == name)
            visit(task);
    }
    ::closedir(tasks);
}

inline size_t threadsNamed(const std::string& name)
{
    size_t count = 0;
    forEachThreadNamed(name, [&](const std::string&) { ++count; });
    return count;
}

// Whether there is a thread named `name` and every such thread sleeps now. A thread that
// polls a descriptor left readable runs all the time and never shows as sleeping.
inline bool threadsAsleep(const std::string& name)
{
    int named = 0;
    bool asleep = true;
    forEachThreadNamed(name, [&](const std::string& task) {
        ++named;
        // "tid (comm) S ...": the state follows the last parenthesis, as a name may hold one.
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const size_t close = stat.rfind(')');
        asleep = asleep && close != std::string::npos && stat.compare(close + 1, 2, " S") == 0;
    });
    return named > 0 && asleep;
}
