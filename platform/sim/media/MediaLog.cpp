// The simulated media library's log facility.
#include "MediaLog.h"

#include "platform/Root.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

namespace {

// Held while the log file is opened, closed or written, so closeMediaLogFile cannot close a FILE
// that mediaLog is still printing to.
std::mutex g_fileMutex;

const char* levelTag(uint32_t level)
{
    switch (level) {
    case platform::kMediaLogError:
        return platform::kMediaLogErrorTag;
    case platform::kMediaLogWarning:
        return "[Warning]: ";
    case platform::kMediaLogNotice:
        return "[Notice]: ";
    case platform::kMediaLogInfo:
        return "[Info]: ";
    default:
        return "[Debug]: ";
    }
}

} // namespace

platform::MediaLogFacility& mediaLogFacility()
{
    static platform::MediaLogFacility facility;
    return facility;
}

void mediaLog(uint32_t level, const char* format, ...)
{
    platform::MediaLogFacility& facility = mediaLogFacility();
    // A larger level number is a more detailed one, so a line above the facility's level is
    // dropped here, before the cost of formatting it.
    if (level == platform::kMediaLogNone || level > facility.level.load())
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // A longer text is cut to 511 characters and its terminating zero.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (facility.toConsole.load()) {
        // One write per line, so that lines of other threads never cut into it.
        char line[600];
        const int length = std::snprintf(line, sizeof(line), "%s%s\n", levelTag(level), text);
        // snprintf returns the length it wanted, not what fitted, so the count is capped at the
        // 599 characters the buffer can hold; a negative result writes nothing. With the
        // "[Warning]: " tag the longest line is 11 + 511 + 1 = 523 characters.
        std::fwrite(line, 1, length < 0 ? 0 : std::min(sizeof(line) - 1, static_cast<size_t>(length)), stdout);
        std::fflush(stdout);
    }
    std::lock_guard<std::mutex> lock(g_fileMutex);
    FILE* file = facility.logFile.load();
    if (facility.toFile.load() && file != nullptr) {
        std::fprintf(file, "%s%s\n", levelTag(level), text);
        std::fflush(file);
    }
}

int openMediaLogFile(const char* name)
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    platform::MediaLogFacility& facility = mediaLogFacility();
    // With a file already open the call succeeds and that file stays in use, even if the name is
    // another one.
    if (facility.logFile.load() != nullptr)
        return 0;
    // A bare name is kept in the camera's /tmp, never in whatever directory the daemon was
    // started from.
    const std::string path = name[0] == '/' ? platform::rootPath(name) : platform::rootPath(std::string("/tmp/") + name);
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr)
        return -1;
    facility.logFile = file;
    return 0;
}

void closeMediaLogFile()
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    // The exchange leaves null behind, so a second close does nothing and a later open can take a
    // new file.
    FILE* file = mediaLogFacility().logFile.exchange(nullptr);
    if (file != nullptr)
        std::fclose(file);
}

} // namespace sim
