// Diagnostic lines of the daemons, all to standard output.
//
// Three forms: plain text; the time prefix "YYYYMMDD-hhmmss.nnnnnnnnn | "; and the time
// prefix with a level letter ("... | I | "). Every call writes exactly one line (a newline
// is added when the text has none) in one write, so lines of different threads never
// interleave. The time is the platform clock's wall time.
//
// Each line has a level and a category. A line below its category's threshold is not
// written (and not formatted). The thresholds come from a setting such as
// "gvsp:debug,capture:warning": DEXMOREL_LOG at start, dlog::configure() later.
//
// The category is that of the source file being compiled (__BASE_FILE__): the nearest
// folder of its path that names an area, so `#include "log/Log.h"` is all a file needs and
// a file that moves to another folder changes category with it. The calls stay variadic
// functions, so printf format checking keeps working; they live in an unnamed namespace
// so that each file's calls carry that file's category. A file whose folder says nothing
// may define DLOG_CATEGORY (a dlog::Category) before the include; dlog::log() names one
// per call. A line written from a header's inline function takes the category of the
// source file that included the header.
//
// Rate limit: a call site that writes the same text again and again (a full buffer, a
// timeout per frame) writes at most kBurstLines lines of it at once, then one line a
// second; what it did not write is counted, and its next line written is preceded by
// "... (N similar lines suppressed)" in the same form. Another text from the site starts
// afresh, so a table printed in a loop is never cut; printRepeating() is for a site whose
// numbers change on every line, whose lines all count as one text. A call site is its format string and
// the return address of the call, so the limit costs no edit of any call; a function
// inlined into, or tail-calling the log from, several places is one site per place.
// Lines below their threshold are neither formatted nor counted.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace dlog {

enum class Level : uint8_t { Debug, Info, Warning, Error };

// The areas of the tree. A folder of that name (or an alias in kFolders) selects one.
enum class Category : uint8_t {
    App,       // start-up, settings, main loop, anything without an area of its own
    Pipe,      // the pipe protocol, both ends
    Registers, // register space and register maps
    Service,   // the device service: register reads and writes, frame sink
    Control,   // video-driver control
    Capture,   // capture loops, frame store, frame checks
    Gev,       // GigE Vision device
    Gvcp,      // GigE Vision control channel
    Gvsp,      // GigE Vision stream channel
    Net,       // UDP and TCP servers, network set-up
    Tcp,       // TCP frame and command services
    Rtsp,
    Debug,     // the debugging text service
    Platform,  // the platform seam and its simulation
    Onvif,
    Count
};

constexpr unsigned kCategoryCount = static_cast<unsigned>(Category::Count);
constexpr unsigned kBurstLines = 20;

// "app", "gvsp", ...; nullptr for Count.
const char* categoryName(Category category);

// Replaces every threshold: comma-separated entries "category:level" (level debug, info,
// warning or error; a bare category means debug), "*:level" for every category the
// setting does not name, whatever the order. An empty or null setting means "*:info".
// An entry it cannot read is reported in one warning line and skipped; the rest apply,
// and the result is -EINVAL. Thread-safe; lines already under way keep the old threshold.
int configure(const char* setting);
Level threshold(Category category);
bool enabled(Category category, Level level);

// Forgets the rate limit's runs: every call site's next line is written, as at start.
// For tests, so that a case never inherits the repeats of the one before it.
void resetRateLimit();

namespace detail {

enum class Form : uint8_t { Plain, Stamped, Leveled };

struct Line {
    Category category;
    Level level;
    Form form;
    char letter;       // of the leveled form
    const void* site;  // the return address of the call, for the rate limit
    // The limit counts every line of the site as one text, whatever its arguments.
    bool anyArguments = false;
};

void write(const Line& line, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void writeError(const Line& line, int error, int sourceLine, const char* function, const char* file);
Level levelOfLetter(char letter);

constexpr char letterOfLevel(Level level)
{
    return level == Level::Debug ? 'D' : level == Level::Warning ? 'W' : level == Level::Error ? 'C' : 'I';
}

constexpr bool sameName(const char* begin, const char* end, const char* name)
{
    for (; begin != end; ++begin, ++name) {
        if (*name == '\0' || *begin != *name)
            return false;
    }
    return *name == '\0';
}

struct FolderCategory {
    const char* folder;
    Category category;
    bool top;  // a top folder of the tree: the search ends there
};

// The top folders end the search so that folders above the tree (a checkout named
// "capture", say) never count; quilbanod and platform name their whole tree.
constexpr FolderCategory kFolders[] = {
    {"app", Category::App, false},           {"log", Category::App, false},
    {"pipe", Category::Pipe, false},         {"registers", Category::Registers, false},
    {"service", Category::Service, false},   {"control", Category::Control, false},
    {"capture", Category::Capture, false},   {"frame", Category::Capture, false},
    {"gev", Category::Gev, false},           {"gvcp", Category::Gvcp, false},
    {"gvsp", Category::Gvsp, false},         {"net", Category::Net, false},
    {"tcp", Category::Tcp, false},           {"rtsp", Category::Rtsp, false},
    {"debug", Category::Debug, false},       {"onvif", Category::Onvif, false},
    {"dexmoreld2", Category::Count, true},   {"common", Category::Count, true},
    {"tests", Category::Count, true},        {"benchmarks", Category::Count, true},
    {"tools", Category::Count, true},        {"quilbanod", Category::Onvif, true},
    {"platform", Category::Platform, true},
};

constexpr const FolderCategory* folderCategory(const char* begin, const char* end)
{
    for (const FolderCategory& entry : kFolders) {
        if (sameName(begin, end, entry.folder))
            return &entry;
    }
    return nullptr;
}

} // namespace detail

// The category of a source file: its nearest folder that names one, below the tree's top
// folder; App when none does.
constexpr Category categoryOfPath(const char* path)
{
    const char* end = path;
    while (*end != '\0')
        ++end;
    while (end != path && *(end - 1) != '/')
        --end;  // the file name itself does not count
    Category found = Category::Count;
    while (end != path) {
        const char* folderEnd = end - 1;
        const char* begin = folderEnd;
        while (begin != path && *(begin - 1) != '/')
            --begin;
        const detail::FolderCategory* entry = detail::folderCategory(begin, folderEnd);
        if (entry != nullptr && entry->top) {
            if (entry->category != Category::Count)
                return entry->category;
            break;
        }
        if (entry != nullptr && found == Category::Count)
            found = entry->category;
        end = begin;
    }
    return found != Category::Count ? found : Category::App;
}

namespace {

#ifdef DLOG_CATEGORY
constexpr Category kFileCategory = DLOG_CATEGORY;
#else
constexpr Category kFileCategory = categoryOfPath(__BASE_FILE__);
#endif

// A variadic function is never inlined, so its return address is in its caller.
// `repeating`: every line of the site counts as one text under the rate limit.
#define DLOG_WRITE_ANY_(category, levelValue, form, letter, repeating, format)                         \
    do {                                                                                               \
        va_list args;                                                                                  \
        va_start(args, format);                                                                        \
        detail::write({category, levelValue, form, letter, __builtin_return_address(0), repeating}, format, \
                      args);                                                                           \
        va_end(args);                                                                                  \
    } while (0)
#define DLOG_WRITE_(category, levelValue, form, letter, format)                                       \
    DLOG_WRITE_ANY_(category, levelValue, form, letter, false, format)

// Information lines.
inline __attribute__((format(printf, 1, 2))) void print(const char* format, ...)
{
    DLOG_WRITE_(kFileCategory, Level::Info, detail::Form::Plain, 'I', format);
}

// An information line whose numbers change from one call to the next (a queue's fill
// level on every frame): under the rate limit its lines count as one repeated text.
inline __attribute__((format(printf, 1, 2))) void printRepeating(const char* format, ...)
{
    DLOG_WRITE_ANY_(kFileCategory, Level::Info, detail::Form::Plain, 'I', true, format);
}

inline __attribute__((format(printf, 1, 2))) void stamped(const char* format, ...)
{
    DLOG_WRITE_(kFileCategory, Level::Info, detail::Form::Stamped, 'I', format);
}

// The stamped form of printRepeating(): a line any sender may cause again and again with
// other numbers (a datagram's sender, a MAC address it names).
inline __attribute__((format(printf, 1, 2))) void stampedRepeating(const char* format, ...)
{
    DLOG_WRITE_ANY_(kFileCategory, Level::Info, detail::Form::Stamped, 'I', true, format);
}

// 'D' debug, 'I' information, 'W' warning, 'C' error; the letter is written as given.
inline __attribute__((format(printf, 2, 3))) void level(char letter, const char* format, ...)
{
    DLOG_WRITE_(kFileCategory, detail::levelOfLetter(letter), detail::Form::Leveled, letter, format);
}

// A debug line, in the leveled form with 'D'.
inline __attribute__((format(printf, 1, 2))) void debug(const char* format, ...)
{
    DLOG_WRITE_(kFileCategory, Level::Debug, detail::Form::Leveled, 'D', format);
}

// A leveled line of another category than the file's.
inline __attribute__((format(printf, 3, 4))) void log(Category category, Level levelValue, const char* format, ...)
{
    DLOG_WRITE_(category, levelValue, detail::Form::Leveled, detail::letterOfLevel(levelValue), format);
}

// "[ERROR] : <strerror> (code <errno>) Line=<line>, Function=<fn>, File=<file>" when
// `error` is non-zero; nothing otherwise. An error line. Not inlined, so that its return
// address is in its caller.
inline __attribute__((noinline)) void errorReport(int error, int sourceLine, const char* function, const char* file)
{
    if (error != 0)
        detail::writeError({kFileCategory, Level::Error, detail::Form::Plain, 'C', __builtin_return_address(0)}, error,
                           sourceLine, function, file);
}

// Whether a line of `level` of this file's category would be written: for work done
// only to log.
inline bool enabledHere(Level levelValue)
{
    return dlog::enabled(kFileCategory, levelValue);
}

#undef DLOG_WRITE_
#undef DLOG_WRITE_ANY_

} // namespace

} // namespace dlog

#define DLOG_ERROR_REPORT(err) dlog::errorReport((err), __LINE__, __func__, __FILE__)
