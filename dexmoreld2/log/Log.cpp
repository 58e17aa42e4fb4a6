// Line-at-a-time logging with the daemon's time prefix.
#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace dlog {

namespace {

// Returns the length snprintf reports, which is 28 for a four-digit year:
// "20240305-140709.000000012 | ". Callers append at that offset, so the buffer has to hold the
// whole prefix.
size_t timePrefix(char* out, size_t capacity)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    const int n = std::snprintf(out, capacity, "%04d%02d%02d-%02d%02d%02d.%09ld | ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void emit(char* line, size_t used, size_t capacity, const char* format, va_list args)
{
    const int n = std::vsnprintf(line + used, capacity - used, format, args);
    // vsnprintf returns the length it wanted, not what it stored. With 28 bytes used of 2048, a
    // 3000-character text adds 2019, which leaves `used` at 2047, on the terminator.
    if (n > 0)
        used += static_cast<size_t>(n) < capacity - used ? static_cast<size_t>(n)
                                                          : capacity - used - 1;
    if (used == 0 || line[used - 1] != '\n') {
        // After such a cut, `used` steps back to 2046, so the newline replaces the last character
        // kept and 2047 bytes are written.
        if (used + 1 >= capacity)
            used = capacity - 2;
        line[used++] = '\n';
    }
    std::fwrite(line, 1, used, stdout);
    std::fflush(stdout);
}

constexpr size_t kLineCapacity = 2048;

} // namespace

void print(const char* format, ...)
{
    char line[kLineCapacity];
    va_list args;
    va_start(args, format);
    emit(line, 0, sizeof(line), format, args);
    va_end(args);
}

void stamped(const char* format, ...)
{
    char line[kLineCapacity];
    const size_t used = timePrefix(line, sizeof(line));
    va_list args;
    va_start(args, format);
    emit(line, used, sizeof(line), format, args);
    va_end(args);
}

void level(char levelLetter, const char* format, ...)
{
    char line[kLineCapacity];
    size_t used = timePrefix(line, sizeof(line));
    // Adds four characters, such as "W | ", so the text starts at offset 32 instead of 28.
    used += static_cast<size_t>(std::snprintf(line + used, sizeof(line) - used, "%c | ", levelLetter));
    va_list args;
    va_start(args, format);
    emit(line, used, sizeof(line), format, args);
    va_end(args);
}

void errorReport(int error, int line, const char* function, const char* file)
{
    if (error == 0)
        return;
    char text[128];
    // Relies on the GNU strerror_r, which returns the message pointer and may leave `text`
    // untouched.
    const char* message = strerror_r(error, text, sizeof(text));
    print("[ERROR] : %s (code %d) Line=%d, Function=%s, File=%s \n", message, error, line,
          function, file);
}

} // namespace dlog
