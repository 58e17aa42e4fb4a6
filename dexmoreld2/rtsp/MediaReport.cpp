// Error and assertion reports through the media library's log facility.
#include "rtsp/MediaReport.h"

#include "log/Log.h"

namespace {

// Its arguments must follow in the order file, function, line.
constexpr const char* kTrace = "\t\t\t\t\t[trace] file: %s.\n\t\t\t\t\tfunction: %s, line %d\n";

// A null file means that this output is not open, and the report is skipped.
void writeTo(FILE* file, const char* text, const char* source, const char* function, int line)
{
    if (file == nullptr)
        return;
    std::fprintf(file, "%s%s\n", platform::kMediaLogErrorTag, text);
    std::fprintf(file, kTrace, source, function, line);
    // Flushed at once, so the report leaves the process's buffer even if a crash follows.
    std::fflush(file);
}

} // namespace

void reportMediaError(platform::MediaLogFacility& facility, const char* text, const char* file,
                      const char* function, int line)
{
    // A level below error silences all three outputs, the snapshot file included.
    if (facility.level.load() < platform::kMediaLogError)
        return;
    if (facility.toConsole.load())
        dlog::print("%s%s%s%s\n\t\t\t\t\t[trace] file: %s.\n\t\t\t\t\tfunction: %s, line %d\n", platform::kMediaLogRed,
                    platform::kMediaLogErrorTag, platform::kMediaLogNormal, text, file, function, line);
    if (facility.toFile.load())
        writeTo(facility.logFile.load(), text, file, function, line);
    // Depends on neither toConsole nor toFile, only on the file being open.
    writeTo(facility.snapshotFile.load(), text, file, function, line);
}

// Ignores the level and both switches, and returns to the caller without ending the process.
void reportMediaAssertion(platform::MediaLogFacility& facility, const char* condition, const char* file,
                          const char* function, int line)
{
    dlog::print("\33[40;31m\33[1massertion failed: %s\n\tAt file: %s.\n\tfunction: %s: line %d\n\33[0m", condition,
                file, function, line);
    // Loaded once, so the null test and the writes use the same pointer.
    FILE* log = facility.logFile.load();
    if (log != nullptr) {
        std::fprintf(log, "assertion failed: %s\n\tAt file: %s.\n\tfunction: %s, line %d\n", condition, file,
                     function, line);
        std::fflush(log);
    }
}
